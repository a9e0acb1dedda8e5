#pragma once

// The root-update script: the template built into the service and its fill-in. Pure
// functions; any thread may call them.

#include <span>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::platform::macos {

// The eleven values the installer puts into the template.
struct UpdateScriptValues {
  std::string agent_plist;
  std::string gui_uids;  // decimal uids joined with single blanks
  std::string agent_label;
  std::string app_name;
  std::string daemon_label;
  std::string daemon_plist;
  std::string work_dir;
  std::string app_path;
  std::string daemon_plist_backup;
  std::string agent_plist_backup;
  std::string staged_app;
};

// The template text, with its "{{name}}" placeholders.
std::string_view update_script_template();

// Checks each value's form, then replaces every placeholder by its value as plain text. A value
// of the wrong form fails with "[root-update] unsafe update script value: <name>".
trov_common::Result<std::string> fill_update_script(const UpdateScriptValues& values);

namespace embedded_data {
struct EmbeddedResource {
  std::string_view name;
  std::string_view bytes;
};
// The generated table behind update_script_template().
std::span<const EmbeddedResource> table();
}  // namespace embedded_data

}  // namespace corvend_remote::platform::macos
