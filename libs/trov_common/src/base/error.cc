#include "libs/trov_common/src/base/error.h"

#include <cstring>

namespace trov_common {

Error Error::from_errno(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error(text, code);
}

Error Error::from_errno(std::string_view context, int code) {
  Error e = from_errno(code);
  e.message = std::string(context) + ": " + e.message;
  return e;
}

}  // namespace trov_common
