/*
 * Sets up the process's file logger: it derives the folder and base name, builds the filter from
 * the environment, opens a rotating sink and installs both. The caller gets a handle whose
 * destruction flushes the log. The set-up runs under a once flag, so a later call returns an empty
 * optional even when the first one failed.
 */
#include "libs/trov_common/src/log/file_logging.h"

#include <cstdlib>
#include <mutex>

#include "libs/trov_common/src/log/file_sink.h"
#include "libs/trov_common/src/log/invocation_name.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/log/log_filter.h"
#include "libs/trov_common/src/paths/paths.h"

namespace trov_common::log {

FileLoggingHandle::~FileLoggingHandle() {
  if (owns_) flush();
}

std::string log_folder_for(std::string_view process_name) {
  std::string folder = paths::log_dir_path();
  if (!process_name.empty()) folder = paths::path_join(folder, process_name);
  return folder;
}

std::string log_file_base_name(std::string_view invocation, std::string_view process_name) {
  std::string_view name = invocation;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // A leading dot starts a hidden name, not an extension.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    // Cuts at the last dot only: "service.tar.bin" gives "service.tar", while ".service" stays
    // whole.
    name = name.substr(0, dot);
  }
  if (name.empty()) name = process_name;
  if (name.empty()) name = "log";
  return std::string(name);
}

std::optional<FileLoggingHandle> setup_file_logging(std::string_view process_name) {
  static std::once_flag once;
  std::optional<FileLoggingHandle> handle;
  std::call_once(once, [&] {
    // Checked before the sink is opened, so an existing logger leaves the disk untouched;
    // install() decides again under its own lock.
    if (installed()) return;
    Filter filter = filter_from_env_value(std::getenv(kLogFilterEnvVar));
    auto sink = RotatingFileSink::open(log_folder_for(process_name),
                                       log_file_base_name(program_invocation_path(), process_name));
    if (!sink) return;
    if (install(std::move(filter), std::move(*sink))) handle.emplace();
  });
  return handle;
}

}  // namespace trov_common::log
