#pragma once

// The process's log set-up: the folder, file names and filter of the file logger.

#include <optional>
#include <string>
#include <string_view>

namespace trov_common::log {

// Returned by a successful set-up; releasing it flushes the log (the logger stays installed).
class FileLoggingHandle {
 public:
  FileLoggingHandle() = default;
  ~FileLoggingHandle();
  FileLoggingHandle(FileLoggingHandle&& other) noexcept : owns_(other.owns_) {
    other.owns_ = false;
  }
  FileLoggingHandle& operator=(FileLoggingHandle&&) = delete;
  FileLoggingHandle(const FileLoggingHandle&) = delete;
  FileLoggingHandle& operator=(const FileLoggingHandle&) = delete;

 private:
  bool owns_ = true;
};

// log_dir_path() joined with `process_name` when that is not empty.
std::string log_folder_for(std::string_view process_name);

// The file name of `invocation` without folder and extension ("/a/b/service.bin" -> "service");
// `process_name` when there is no invocation name, "log" when both are empty.
std::string log_file_base_name(std::string_view invocation, std::string_view process_name);

// Once per process: installs the file logger for `process_name` with the filter from the
// environment. No handle (and nothing reported) when the folder cannot be created, the file
// cannot be opened, a logger is already installed, or this is not the first call.
std::optional<FileLoggingHandle> setup_file_logging(std::string_view process_name);

}  // namespace trov_common::log
