#pragma once

// Paths as text: the platform hands out bytes, the rest of the service works on UTF-8.

#include <string>
#include <string_view>

namespace corvend_remote::platform {

// `bytes` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvend_remote::platform
