#pragma once

// The platform file copy: a clone where the file system supports it, else the data and the
// metadata (mode, owner, times). Blocks the calling thread.

#include <string>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::platform::macos {

// Copies the regular file `from` (not followed if it is a link) to `to`, replacing `to`.
trov_common::Status copy_file_with_metadata(const std::string& from, const std::string& to);

}  // namespace corvend_remote::platform::macos
