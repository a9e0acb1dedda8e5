#pragma once

// Who has a graphical login session, as the system tools report it. Runs the tools one after
// another and blocks the calling thread; not for an event-loop thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvend_remote::updater {

// The tools the uid collection runs; the defaults are the production values.
struct GuiSessionTools {
  GuiSessionTools();

  std::string who_path;        // "/usr/bin/who"
  std::string id_path;         // "/usr/bin/id"
  std::string launchctl_path;  // "/bin/launchctl"
  // Third field of the console's numeric listing ("ls -n /dev/console").
  std::function<std::string()> console_owner;
};

// Ascending, duplicate-free uids with a graphical session; {0} when none is found.
std::vector<std::uint32_t> gui_session_uids(const GuiSessionTools& tools = {});
// Each uid in decimal, in the given order.
std::vector<std::string> uid_list_text(const std::vector<std::uint32_t>& uids);

}  // namespace corvend_remote::updater
