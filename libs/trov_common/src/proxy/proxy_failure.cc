/*
 * Turns the ways a proxy connection can fail into values with two texts, a readable one from
 * display and a structural one from debug. A factory function sets the kind together with the
 * payload that belongs to it, and both texts choose by kind which payload to read. to_error wraps
 * a failure in the general Error with a copy attached, and proxy_failure_of gets that copy back. A
 * new kind therefore needs a factory and a case in both display and debug.
 */
#include "libs/trov_common/src/proxy/proxy_failure.h"

#include <memory>

#include <fmt/format.h>

#include "libs/trov_common/src/base/debug_form.h"

namespace trov_common::proxy {
namespace {

// Names for the debug text only. The return after the switch covers a value outside the enum.
std::string_view io_kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::Os:
      return "Os";
    case IoError::Kind::Other:
      return "Other";
    case IoError::Kind::InvalidData:
      return "InvalidData";
    case IoError::Kind::UnexpectedEof:
      return "UnexpectedEof";
    case IoError::Kind::WriteZero:
      return "WriteZero";
    case IoError::Kind::TimedOut:
      return "TimedOut";
  }
  return "Other";
}

}  // namespace

IoError IoError::from_os(int code) {
  // The message comes from Error::from_errno, so the wording for a code matches that of other
  // system errors.
  return IoError{Kind::Os, code, Error::from_errno(code).message};
}

IoError IoError::custom(Kind kind, std::string message) {
  // Code 0 marks an error that did not come from the system; from_error and to_error rely on that.
  return IoError{kind, 0, std::move(message)};
}

IoError IoError::from_error(const Error& error) {
  // A nonzero code wins, and the message is then rebuilt from the code, so any context in the
  // original text is dropped.
  if (error.os_code != 0) return from_os(error.os_code);
  return custom(Kind::Other, error.message);
}

std::string IoError::debug() const {
  if (kind == Kind::Os) return os_error_debug(os_code);
  // Doubled braces are fmt's escape for single ones: the result has the form Custom { kind:
  // TimedOut, error: ... }.
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind), debug_quoted(message));
}

// Wording for display; http_parse_error_name gives the bare enumerator for debug. A new enumerator
// needs an entry in both.
std::string_view http_parse_error_text(HttpParseError kind) noexcept {
  switch (kind) {
    case HttpParseError::HeaderName:
      return "invalid header name";
    case HttpParseError::HeaderValue:
      return "invalid header value";
    case HttpParseError::NewLine:
      return "invalid new line";
    case HttpParseError::Status:
      return "invalid response status";
    case HttpParseError::Token:
      return "invalid token";
    case HttpParseError::TooManyHeaders:
      return "too many headers";
    case HttpParseError::Version:
      return "invalid HTTP version";
  }
  return "invalid response";
}

std::string_view http_parse_error_name(HttpParseError kind) noexcept {
  switch (kind) {
    case HttpParseError::HeaderName:
      return "HeaderName";
    case HttpParseError::HeaderValue:
      return "HeaderValue";
    case HttpParseError::NewLine:
      return "NewLine";
    case HttpParseError::Status:
      return "Status";
    case HttpParseError::Token:
      return "Token";
    case HttpParseError::TooManyHeaders:
      return "TooManyHeaders";
    case HttpParseError::Version:
      return "Version";
  }
  return "Status";
}

// The factories leave the payload fields of other kinds at their defaults, so those fields mean
// nothing for this kind.
ProxyFailure ProxyFailure::io(IoError error) {
  ProxyFailure f(Kind::IoError);
  f.io_ = std::move(error);
  return f;
}
ProxyFailure ProxyFailure::target_parse(std::string text) {
  ProxyFailure f(Kind::TargetParseError);
  f.text_ = std::move(text);
  return f;
}
ProxyFailure ProxyFailure::http_parse(HttpParseError kind) {
  ProxyFailure f(Kind::HttpParseError);
  f.http_ = kind;
  return f;
}
// length is the number of bytes collected when the limit was passed, not the full size of the
// head. HeadCollector stops at one byte over, so it reports 4097.
ProxyFailure ProxyFailure::header_too_long(std::size_t length) {
  ProxyFailure f(Kind::MaximumResponseHeaderLengthExceeded);
  f.length_ = length;
  return f;
}
ProxyFailure ProxyFailure::end_of_file() { return ProxyFailure(Kind::EndOfFile); }
ProxyFailure ProxyFailure::url_bad_scheme(std::string text) {
  ProxyFailure f(Kind::UrlBadScheme);
  f.text_ = std::move(text);
  return f;
}
ProxyFailure ProxyFailure::url_parse(UrlError error) {
  ProxyFailure f(Kind::UrlParseScheme);
  f.url_ = error;
  return f;
}
ProxyFailure ProxyFailure::no_http_code() { return ProxyFailure(Kind::NoHttpCode); }
// Despite the name of the kind, status is the code that was received instead of 200: a 407
// displays as "The HTTP code is not equal 200: 407" and debugs as HttpCode200(407).
ProxyFailure ProxyFailure::http_code(std::uint16_t status) {
  ProxyFailure f(Kind::HttpCode200);
  f.status_ = status;
  return f;
}
ProxyFailure ProxyFailure::address_resolution(std::string text) {
  ProxyFailure f(Kind::AddressResolutionFailed);
  f.text_ = std::move(text);
  return f;
}
// Both the message and the verify result are kept, but only debug shows the latter.
ProxyFailure ProxyFailure::native_tls(NativeTlsError error) {
  ProxyFailure f(Kind::NativeTlsError);
  f.tls_ = std::move(error);
  return f;
}

// This text becomes the message of the Error made by to_error.
std::string ProxyFailure::display() const {
  switch (kind_) {
    case Kind::IoError:
      return "IO Error: " + io_.display();
    case Kind::TargetParseError:
      return "Target parse error: " + text_;
    case Kind::HttpParseError:
      return fmt::format("HTTP parse error: {}", http_parse_error_text(http_));
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("The maximum response header length is exceeded: {}", length_);
    case Kind::EndOfFile:
      return "The end of file is reached";
    case Kind::UrlBadScheme:
      return "The url is error: " + text_;
    case Kind::UrlParseScheme:
      return fmt::format("The url parse error: {}", url_error_text(url_));
    case Kind::NoHttpCode:
      return "No HTTP code was found in the response";
    case Kind::HttpCode200:
      return fmt::format("The HTTP code is not equal 200: {}", status_);
    case Kind::AddressResolutionFailed:
      return "The proxy address resolution failed: " + text_;
    case Kind::NativeTlsError:
      return "The native tls error: " + tls_.message;
  }
  // Reached only if kind_ holds a value outside the enum.
  return "proxy failure";
}

// Free text goes through debug_quoted, while numbers and enumerator names are written bare. The
// fallback code logs this form.
std::string ProxyFailure::debug() const {
  switch (kind_) {
    case Kind::IoError:
      return "IoError(" + io_.debug() + ")";
    case Kind::TargetParseError:
      return "TargetParseError(" + debug_quoted(text_) + ")";
    case Kind::HttpParseError:
      return fmt::format("HttpParseError({})", http_parse_error_name(http_));
    case Kind::MaximumResponseHeaderLengthExceeded:
      return fmt::format("MaximumResponseHeaderLengthExceeded({})", length_);
    case Kind::EndOfFile:
      return "EndOfFile";
    case Kind::UrlBadScheme:
      return "UrlBadScheme(" + debug_quoted(text_) + ")";
    case Kind::UrlParseScheme:
      return fmt::format("UrlParseScheme({})", url_error_name(url_));
    case Kind::NoHttpCode:
      return "NoHttpCode";
    case Kind::HttpCode200:
      return fmt::format("HttpCode200({})", status_);
    case Kind::AddressResolutionFailed:
      return "AddressResolutionFailed(" + debug_quoted(text_) + ")";
    case Kind::NativeTlsError:
      return fmt::format("NativeTlsError(Ssl {{ message: {}, verify_result: {} }})",
                         debug_quoted(tls_.message), tls_.verify_result);
  }
  return "ProxyFailure";
}

Error ProxyFailure::to_error() const {
  // Only an IoError can carry a system code, and a custom one has 0 as well, so callers can test
  // os_code without knowing the kind.
  Error error(display(), kind_ == Kind::IoError ? io_.os_code : 0);
  // The copy is shared and const, so it outlives this object and copies of the Error can point to
  // the same one.
  error.detail = std::make_shared<const ProxyFailure>(*this);
  return error;
}

const ProxyFailure* proxy_failure_of(const Error& error) noexcept {
  // The type asked for must be the one to_error stored.
  return error.detail_as<ProxyFailure>();
}

}  // namespace trov_common::proxy
