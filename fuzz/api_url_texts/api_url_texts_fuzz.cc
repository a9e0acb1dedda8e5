// Feeds arbitrary texts to the API URL helpers: the base URL from two option texts (split at
// the first newline), the log origin, the tunnel's header list, the error rendering and the
// address with a default port.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/api_request/api_url.h"
#include "src/common/server_address/server_address.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace common = corvend_remote::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = text.find('\n');
  const std::string_view first = text.substr(0, newline);
  const std::string_view second =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

  const std::string base = common::derive_api_base_url(first, second);
  if (first.empty() && !second.empty()) check(base.starts_with("http://"));

  const std::string origin = common::url_origin_for_log(text);
  check(origin == "<invalid-url>" || origin.find("://") != std::string::npos);
  check(origin.find('?') == std::string::npos || origin == "<invalid-url>" ||
        common::parse_url(text).has_value());

  const auto headers = common::tunnel_request_headers(text);
  check(!headers.empty() && headers.size() <= 2);
  if (headers.size() == 2) check(headers[0].name == "Content-Type");

  const std::string rendered = common::describe_http_error(text);
  check(rendered.starts_with("Err(\"") && rendered.ends_with("\")"));
  for (const char c : rendered) check(static_cast<unsigned char>(c) >= 0x20);

  (void)common::host_with_default_port(text, 21116);
  (void)common::is_throttled_api_url(text);
  return 0;
}
