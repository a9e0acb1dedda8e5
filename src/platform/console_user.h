#pragma once

// Who owns the console, as `ls` reports it. Blocks until ls ends; not for an event-loop thread.

#include <string>
#include <string_view>

namespace corvend_remote::platform {

// Runs "ls <option> /dev/console" (ls found on PATH, no shell) and returns
// console_user_from_ls_output of what it printed; empty when ls cannot be run.
std::string console_user_from_ls(std::string_view option);

// The third white-space-separated field of the first line that has one; empty when none has.
// Invalid UTF-8 is replaced by U+FFFD; lines end at "\n", with a "\r" before it dropped.
std::string console_user_from_ls_output(std::string_view output);

}  // namespace corvend_remote::platform
