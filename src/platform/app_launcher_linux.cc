// Stands in for "open -n <bundle>": the bundle's main executable, started in a session of its own.
#include "src/platform/app_launcher.h"

#include "src/platform/process/program.h"

namespace corvend_remote::platform {

std::string application_bundle_path(const std::string& app_name) {
  return "/Applications/" + app_name + ".app";
}

trov_common::Status launch_new_app_instance(const std::string& app_name) {
  // By argument vector from its fixed place: a program named "open" on PATH may be anything.
  const std::string executable = application_bundle_path(app_name) + "/Contents/MacOS/" + app_name;
  auto pid = spawn_in_new_session(executable);
  if (!pid) return tl::unexpected(pid.error());
  return {};
}

}  // namespace corvend_remote::platform
