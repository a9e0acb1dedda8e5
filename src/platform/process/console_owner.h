#pragma once

// Who owns the console: the owner of "/dev/console". Any thread may call this.

#include <sys/types.h>

#include <optional>

namespace corvend_remote::platform {

// The owner uid of "/dev/console" (links followed); none when its status cannot be read.
std::optional<uid_t> console_owner_uid();

}  // namespace corvend_remote::platform
