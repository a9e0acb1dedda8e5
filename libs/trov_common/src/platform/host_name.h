#pragma once

// The system's host name. Any thread.

#include <string>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::platform {

// The host name as UTF-8 text; fails when it cannot be read, is empty or is not UTF-8.
Result<std::string> host_name();

}  // namespace trov_common::platform
