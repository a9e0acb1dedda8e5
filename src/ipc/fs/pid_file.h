#pragma once

// The pid file beside a listening socket: the server's pid in decimal, no newline, mode 0600.
// Runs on the listener's thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvend_remote::ipc::ipc_fs {

// The pid in the text of a pid file: white space around an unsigned decimal number (an
// optional "+"), not 0. None otherwise.
std::optional<pid_t> parse_pid_text(std::string_view bytes);

// The pid a regular file at `path` holds (one read of up to 64 bytes, links not followed).
std::optional<pid_t> read_pid_file(const std::string& path);

// Whether `pid` runs under the same process name as this process.
bool runs_as_this_program(pid_t pid);

// Rewrites the pid file in place with `pid` when it is a regular file owned by the effective
// uid (created 0600 when missing); any failure is logged as a warning and changes nothing else.
void write_pid_file(std::string_view postfix, const std::string& path, pid_t pid);

}  // namespace corvend_remote::ipc::ipc_fs
