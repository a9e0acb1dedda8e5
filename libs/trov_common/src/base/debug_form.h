#pragma once

// The debug renderings that log lines and error texts share, so every module prints an OS
// error or a quoted value the same way. Pure functions; any thread may call them.

#include <string>
#include <string_view>

namespace trov_common {

// `text` between double quotes, with '"' and '\' escaped, "\t", "\r", "\n" and "\0" as such,
// and every other control character as "\u{hex}".
std::string debug_quoted(std::string_view text);
// An OS error number's debug form: Os { code: N, message: "strerror text" }.
std::string os_error_debug(int code);

}  // namespace trov_common
