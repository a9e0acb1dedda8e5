/*
 * Builds the configuration, log and IPC socket paths from the application name, the organisation
 * name and the home folder. Each name sits in a process-wide holder with its own reader-writer
 * lock, and getters return copies. Path functions read the names anew on each call, so a path made
 * before set_app_name_setting keeps the old name. Configuration paths run from home_dir through
 * app_support_dir and config_path_join to config_file_path, and the lack of a home folder travels
 * along as an empty string.
 */
#include "libs/trov_common/src/paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "libs/trov_common/src/base/utf8.h"

namespace trov_common::paths {
namespace {

struct NameSetting {
  std::shared_mutex lock;
  std::string value;
};

// Allocated once and never deleted, so threads still running during static destruction can use the
// lock and the value.
NameSetting& app_name() {
  static NameSetting* s = new NameSetting{{}, std::string(kBuiltinAppName)};
  return *s;
}

NameSetting& org_name() {
  static NameSetting* s = new NameSetting{{}, std::string(kOrgName)};
  return *s;
}

std::string read(NameSetting& s) {
  std::shared_lock guard(s.lock);
  return s.value;
}

// `from` must not be empty, or find would match at every position and the loop would not end. The
// search resumes after the inserted text, so a `to` that contains `from` is not replaced again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string hyphenate(std::string s) {
  for (char& c : s) {
    if (c == ' ') c = '-';
  }
  return s;
}

// <home>/Library/Application Support/<org>.<app>, as the per-application folder lookup gives it.
std::optional<std::string> app_support_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string joined;
  for (std::string part : {std::string(), org_name_setting(), app_name_setting()}) {
    part = hyphenate(std::move(part));
    // Skipping empty parts avoids stray dots: "io.corvend" and "My App" give "io.corvend.My-App".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '.';
    joined += part;
  }
  return path_join(path_join(*home, "Library/Application Support"), joined);
}

}  // namespace

std::string app_name_setting() { return read(app_name()); }

void set_app_name_setting(std::string name) {
  std::unique_lock guard(app_name().lock);
  app_name().value = std::move(name);
}

std::string org_name_setting() { return read(org_name()); }

std::optional<std::string> home_dir() {
  const char* env = std::getenv("HOME");
  if (env && *env) return std::string(env);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both are checked. pw_dir
  // points into buf and must be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::string path_join(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += part;
  return out;
}

std::string config_path_join(std::string_view relative) {
  auto dir = app_support_dir();
  if (!dir) return {};
  std::string folder = *dir;
  // Only a valid UTF-8 folder is moved to Preferences; other bytes keep the Application Support
  // folder.
  if (trov_common::is_valid_utf8(folder))
    folder = replace_all(std::move(folder), "Application Support", "Preferences");
  // path_join with an empty part would leave a trailing slash: "/a" and "" give "/a/".
  if (relative.empty()) return folder;
  return path_join(folder, relative);
}

std::string config_file_path(std::string_view suffix) {
  // The file name keeps the spaces that the folder name loses: "My App" with "2" ends in
  // "io.corvend.My-App/My App2.toml".
  std::string path = config_path_join(app_name_setting() + std::string(suffix));
  if (path.empty()) return path;
  return path + ".toml";
}

std::string log_dir_path() {
  if (auto home = home_dir())
    return path_join(path_join(*home, "Library/Logs"), app_name_setting());
  std::string config = config_path_join("");
  auto slash = config.rfind('/');
  if (config.empty() || slash == std::string::npos) return {};
  std::string parent = config.substr(0, slash);
  return parent.empty() ? std::string("log") : path_join(parent, "log");
}

std::string ipc_socket_dir(uid_t uid, std::string_view postfix) {
  std::string app = app_name_setting();
  // Service postfixes leave out the uid, so processes of different users get the same folder.
  // substr clamps, so a postfix shorter than eight characters simply does not match.
  if (postfix == "_service" || postfix.substr(0, 8) == "_uinput_")
    return "/tmp/" + app + "-service";
  return "/tmp/" + app + "-" + std::to_string(uid);
}

std::string ipc_socket_path(std::string_view postfix) {
  std::string path = path_join(ipc_socket_dir(geteuid(), postfix), "ipc" + std::string(postfix));
  return trov_common::is_valid_utf8(path) ? path : std::string();
}

}  // namespace trov_common::paths
