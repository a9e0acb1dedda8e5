#pragma once

// The application and organisation names and the paths made from them: configuration
// folder and files, log folder, IPC socket folders. Any thread may call these.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace trov_common::paths {

inline constexpr std::string_view kBuiltinAppName = "CorvendRemote";
inline constexpr std::string_view kOrgName = "io.corvend";
// The product's built-in bundle identifier.
inline constexpr std::string_view kBundleId = "io.corvend.remote";

// The current application name (a copy).
std::string app_name_setting();
// Replaces the application name; only the custom-client file does this, at start-up.
void set_app_name_setting(std::string name);
std::string org_name_setting();

// HOME when set and not empty, else the password-database home of the real uid, else none.
std::optional<std::string> home_dir();

// Joins `part` to `base`: a part beginning with "/" replaces the base; otherwise a "/" is
// inserted unless the base is empty or already ends with one.
std::string path_join(std::string_view base, std::string_view part);

// <home>/Library/Preferences/<org>.<app> joined with `relative`; empty without a home folder.
std::string config_path_join(std::string_view relative);
// The configuration file for a suffix: "" -> <app>.toml, "2" -> <app>2.toml, ...
std::string config_file_path(std::string_view suffix);
// <home>/Library/Logs/<app>; see the rules for the case without a home folder.
std::string log_dir_path();

// "/tmp/<app>-service" for "_service" and "_uinput_*", else "/tmp/<app>-<uid>".
std::string ipc_socket_dir(uid_t uid, std::string_view postfix);
// ipc_socket_dir(euid, postfix) + "/ipc" + postfix.
std::string ipc_socket_path(std::string_view postfix);

}  // namespace trov_common::paths
