/*
 * Renders quoted text and OS error numbers for log lines; os_error_debug takes the system's text
 * from Error and runs it through debug_quoted, so both share one set of escapes.
 */
#include "libs/trov_common/src/base/debug_form.h"

#include <fmt/format.h>

#include "libs/trov_common/src/base/error.h"

namespace trov_common {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string os_error_debug(int code) {
  return fmt::format("Os {{ code: {}, message: {} }}", code,
                     debug_quoted(Error::from_errno(code).message));
}

}  // namespace trov_common
