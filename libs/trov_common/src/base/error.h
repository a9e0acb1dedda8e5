#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace trov_common {

// The error value of every fallible operation: the text the system logs after
// "Failed to ...: ", plus the OS error number when one caused it (0 otherwise).
struct Error {
  std::string message;
  int os_code = 0;

  Error() = default;
  explicit Error(std::string text, int code = 0) : message(std::move(text)), os_code(code) {}

  // An error carrying strerror's text for `code` (an errno value).
  static Error from_errno(int code);
  // The same, with a context prefix: "<context>: <strerror text>".
  static Error from_errno(std::string_view context, int code);

  const std::string& text() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string text, int code = 0) {
  return tl::unexpected<Error>(Error(std::move(text), code));
}
inline tl::unexpected<Error> fail_errno(int code) {
  return tl::unexpected<Error>(Error::from_errno(code));
}

}  // namespace trov_common
