#pragma once

// The proxy layer's failure value with its fixed display texts and debug forms. A failure
// leaving the module becomes a trov_common::Error with the same text that still carries the
// value (`to_error`, `proxy_failure_of`). Pure values; any thread may use them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/proxy/url.h"

namespace trov_common::proxy {

// An I/O error: an OS error number (with strerror's text), or a kind with a text of our own.
struct IoError {
  enum class Kind : std::uint8_t { Os, Other, InvalidData, UnexpectedEof, WriteZero, TimedOut };
  Kind kind = Kind::Other;
  int os_code = 0;  // for Kind::Os
  std::string message;

  static IoError from_os(int code);
  static IoError custom(Kind kind, std::string message);
  // An Error from a lower layer: its OS code when it has one, else its text as Other.
  static IoError from_error(const Error& error);

  // The text alone.
  std::string display() const { return message; }
  // Os { code: N, message: "..." } or Custom { kind: Other, error: "..." }.
  std::string debug() const;
};

// Kinds of HTTP response-head parse errors.
enum class HttpParseError : std::uint8_t {
  HeaderName,
  HeaderValue,
  NewLine,
  Status,
  Token,
  TooManyHeaders,
  Version,
};
// "invalid header name", ..., "too many headers", "invalid HTTP version".
std::string_view http_parse_error_text(HttpParseError kind) noexcept;
// "HeaderName", ... (the debug form).
std::string_view http_parse_error_name(HttpParseError kind) noexcept;

// An error of the platform TLS stack: its reason and the certificate verify result.
struct NativeTlsError {
  std::string message;
  long verify_result = 0;  // X509_V_OK when the certificate was not the cause
};

class ProxyFailure : public ErrorDetail {
 public:
  enum class Kind : std::uint8_t {
    IoError,
    TargetParseError,
    HttpParseError,
    MaximumResponseHeaderLengthExceeded,
    EndOfFile,
    UrlBadScheme,
    UrlParseScheme,
    NoHttpCode,
    HttpCode200,
    AddressResolutionFailed,
    NativeTlsError,
  };

  static ProxyFailure io(IoError error);
  static ProxyFailure target_parse(std::string text);
  static ProxyFailure http_parse(HttpParseError kind);
  static ProxyFailure header_too_long(std::size_t length);
  static ProxyFailure end_of_file();
  static ProxyFailure url_bad_scheme(std::string text);
  static ProxyFailure url_parse(UrlError error);
  static ProxyFailure no_http_code();
  static ProxyFailure http_code(std::uint16_t status);
  static ProxyFailure address_resolution(std::string text);
  static ProxyFailure native_tls(NativeTlsError error);

  Kind kind() const noexcept { return kind_; }
  // The payloads; each is meaningful for its kind only.
  const IoError& io_error() const noexcept { return io_; }
  const std::string& text() const noexcept { return text_; }
  HttpParseError http_parse_error() const noexcept { return http_; }
  std::size_t length() const noexcept { return length_; }
  UrlError url_error() const noexcept { return url_; }
  std::uint16_t status() const noexcept { return status_; }
  const NativeTlsError& tls_error() const noexcept { return tls_; }

  // "IO Error: ...", "The HTTP code is not equal 200: 407", ...
  std::string display() const;
  // The variant name with the payload's debug form in parentheses ("EndOfFile" alone).
  std::string debug() const;
  // The general error value with the display text, carrying this failure.
  Error to_error() const;

 private:
  explicit ProxyFailure(Kind kind) : kind_(kind) {}

  Kind kind_;
  IoError io_;
  std::string text_;
  HttpParseError http_ = HttpParseError::Status;
  std::size_t length_ = 0;
  UrlError url_ = UrlError::EmptyHost;
  std::uint16_t status_ = 0;
  NativeTlsError tls_;
};

template <class T>
using ProxyResult = tl::expected<T, ProxyFailure>;

inline tl::unexpected<ProxyFailure> fail_proxy(ProxyFailure failure) {
  return tl::unexpected<ProxyFailure>(std::move(failure));
}

// The ProxyFailure an Error carries, or null.
const ProxyFailure* proxy_failure_of(const Error& error) noexcept;

}  // namespace trov_common::proxy
