#pragma once

// Executable files of running processes, as canonical paths. Any thread may call these.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/platform/executable_path.h"

namespace corvend_remote::platform {

// The canonical path of the file `pid` runs. Fails with "Failed to query peer process path
// from pid {}" or "Failed to canonicalize peer executable path '{}': {}".
trov_common::Result<std::string> peer_executable_path(pid_t pid);

// The running process's own executable lives in the base library (it is needed below src).
using trov_common::platform::current_executable_path;

// `path` with symbolic links, "." and ".." resolved; the error carries the OS text alone.
trov_common::Result<std::string> canonical_path(std::string_view path);

}  // namespace corvend_remote::platform
