#pragma once

// The running process's own executable. Any thread may call this.

#include <string>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::platform {

// The running process's executable path as the system reports it (not canonicalised); the
// error carries the OS text alone.
Result<std::string> current_executable_path();

}  // namespace trov_common::platform
