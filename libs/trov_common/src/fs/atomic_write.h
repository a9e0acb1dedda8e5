#pragma once

// Atomic replacement of a file: every file the system replaces goes through here.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace trov_common::fs {

enum class AtomicWriteStage { CreateTemp, SetMode, Write, Sync, Rename };

struct AtomicWriteError {
  AtomicWriteStage stage;
  int os_code;
  // strerror's text for os_code.
  std::string message() const;
};

struct AtomicWriteOptions {
  // Final permission bits, set on the open temporary file before anything is written.
  mode_t mode = 0600;
  // Name of the temporary file (in the target's folder) for attempt 1, 2, ...
  std::function<std::string(unsigned attempt)> temp_name;
  // On a name clash: true takes the next attempt's name and leaves the entry alone; false
  // fails with EEXIST and removes the clashing entry, taken to be a stale temporary file.
  bool retry_on_clash = false;
};

// Writes `bytes` to a fresh temporary file (exclusive, no-follow), syncs it, renames it over
// `target` and syncs the folder. On failure the temporary file is removed and the target is
// untouched.
tl::expected<void, AtomicWriteError> write_file_atomically(const std::string& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options);

// "<target>.tmp.<pid>": the temporary-name rule of the job-definition files.
std::function<std::string(unsigned)> pid_suffix_temp_name(const std::string& target);

}  // namespace trov_common::fs
