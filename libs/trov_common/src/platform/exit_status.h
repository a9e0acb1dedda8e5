#pragma once

// The texts of a child's wait status, as log lines show them. Pure functions.

#include <string>

namespace trov_common::platform {

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when the child dumped core;
// a stopped or continued child says so.
std::string exit_status_text(int wait_status);
// The debug form of a wait status: ExitStatus(unix_wait_status(N)).
std::string exit_status_debug(int wait_status);

}  // namespace trov_common::platform
