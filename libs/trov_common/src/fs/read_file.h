#pragma once

// Reading a whole small file into memory. Any thread may call it.

#include <cstddef>
#include <string>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::fs {

// The bytes of the file at `path`, or an error "<path>: <reason>". A file longer than
// `max_bytes` is an error too, so a strange file cannot grow memory.
Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes);

}  // namespace trov_common::fs
