#pragma once

// Names of running processes, as the process table reports them. Any thread may call this.

#include <sys/types.h>

#include <optional>
#include <string>

namespace corvend_remote::platform {

// The name the process table holds for `pid` (cut to 15 bytes on Linux); none when there is
// no such process or its entry cannot be read.
std::optional<std::string> process_name(pid_t pid);

}  // namespace corvend_remote::platform
