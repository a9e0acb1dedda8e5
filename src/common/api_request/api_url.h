#pragma once

// The API server's base URL and the URL texts the API requests log and compare. Pure
// functions over their arguments, the built-in settings and the options snapshot; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/rendezvous/rendezvous_messages.h"

namespace corvend_remote::common {

inline constexpr std::uint16_t kApiPort = 21114;
inline constexpr std::uint16_t kRendezvousPort = 21116;

// A built-in setting from the custom-client file; empty when absent.
std::string builtin_setting(std::string_view key);
// `server` when given, else the server provisioned into the build (none in this system).
std::string custom_or_provisioned_server(std::string_view server);
// The API base URL without a trailing "/"; empty when there is no API server.
std::string derive_api_base_url(std::string_view api_server,
                                std::string_view custom_rendezvous_server);
// derive_api_base_url of the snapshot's "api-server" and "custom-rendezvous-server".
std::string snapshot_api_base_url();
// Whether the URL's host is the API base URL's host (neither empty nor the upstream one).
bool is_own_api_host(std::string_view url);

// A URL as libcurl reads it: scheme, host in lower case (IPv6 in brackets), a port other than
// the scheme's default, path ("/" at least), query; none with the parser's error text.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
};
struct UrlError {
  std::string text;
};
std::optional<ParsedUrl> parse_url(std::string_view url, UrlError* error = nullptr);

// "<invalid-url>", or scheme "://" host [":" port] path, without query and fragment.
std::string url_origin_for_log(std::string_view url);
// Whether the URL parses and its path ends with "/api/heartbeat" or "/api/telemetry", whose
// warnings are throttled.
bool is_throttled_api_url(std::string_view url);

// The tunnel's header list: the extra header split at its first ": ", and "Content-Type:
// application/json" first unless the extra header names the content type itself.
std::vector<trov_common::rendezvous::HttpRelayHeader> tunnel_request_headers(
    std::string_view extra_header);

// The warning form of an HTTP attempt: "Ok(<status>)" or "Err(<quoted error>)".
std::string describe_http_status(std::uint16_t status);
std::string describe_http_error(std::string_view error);

}  // namespace corvend_remote::common
