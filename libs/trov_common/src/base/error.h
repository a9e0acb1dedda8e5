#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace trov_common {

// A module's own failure value, carried inside an Error so callers can recover it.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// The error value of every fallible operation: the text the system logs after
// "Failed to ...: ", plus the OS error number when one caused it (0 otherwise), and
// optionally the failing module's own value (compared by text and code only).
struct Error {
  std::string message;
  int os_code = 0;
  std::shared_ptr<const ErrorDetail> detail;

  Error() = default;
  explicit Error(std::string text, int code = 0) : message(std::move(text)), os_code(code) {}

  // An error carrying strerror's text for `code` (an errno value).
  static Error from_errno(int code);
  // The same, with a context prefix: "<context>: <strerror text>".
  static Error from_errno(std::string_view context, int code);

  const std::string& text() const noexcept { return message; }
  // The carried detail when it is a `T`, else null.
  template <class T>
  const T* detail_as() const noexcept {
    return dynamic_cast<const T*>(detail.get());
  }
  bool operator==(const Error& other) const noexcept {
    return message == other.message && os_code == other.os_code;
  }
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
