#pragma once

// The account name of a user id from the password database. Any thread may call these.

#include <sys/types.h>

#include <string>

namespace corvend_remote::platform {

// username_for_uid(geteuid()).
std::string current_username();

// The password-database name of `uid`; "Unknown" when the lookup fails, finds no entry, or
// the name is empty or not valid UTF-8.
std::string username_for_uid(uid_t uid);

}  // namespace corvend_remote::platform
