#pragma once

// HTTP status texts as the update messages show them. Pure; any thread.

#include <string>

namespace corvend_remote::updater {

// "404 Not Found"; "599 <unknown status code>" for a number without a registered phrase.
std::string http_status_text(long status);

}  // namespace corvend_remote::updater
