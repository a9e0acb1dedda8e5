#pragma once

// File identity for the admission of local peers. Any thread may call this.

#include <string_view>

namespace corvend_remote::platform {

// True when the paths have equal components (repeated separators, "." after the first
// component and a trailing separator do not count), or when both can be examined, following
// links, and name the same device and inode.
bool is_same_file(std::string_view a, std::string_view b);

}  // namespace corvend_remote::platform
