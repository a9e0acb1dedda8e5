/*
 * Completes server addresses with a default port and tells whether a text names the built-in
 * project domain or one of its subdomains. The two functions are independent; the host check leans
 * on libcurl's URL parser through url_host.
 */
#include "src/common/server_address/server_address.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/lib/address.h"

namespace corvend_remote::common {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The URL's host as libcurl reads it; nullopt when the text does not parse or has no host.
std::optional<std::string> url_host(const std::string& text) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  // Copied first, because libcurl allocated the buffer and it must be released with curl_free.
  std::string host(raw);
  curl_free(raw);
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

}  // namespace

std::string host_with_default_port(std::string_view host, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  // Tested before the colon search, since a bare "::1" would otherwise pass for a host with a
  // port. With 21116 it becomes "[::1]:21116".
  if (trov_common::lib::is_ipv6_literal(host)) {
    if (host.starts_with('[')) return std::string(host);
    return "[" + std::string(host) + "]:" + port_text;
  }
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return std::string(host) + ":" + port_text;
}

bool is_upstream_project_host(std::string_view text) {
  std::optional<std::string> host = url_host(std::string(text));
  // Without a scheme the parser rejects a bare host name, so a second try supplies one.
  if (!host) host = url_host("http://" + std::string(text));
  if (!host) return false;
  std::string_view name = *host;
  // Drops the root dot, so "example.org." equals "example.org".
  if (name.ends_with('.')) name.remove_suffix(1);
  const std::string_view domain = trov_common::config::builtin_upstream_project_domain();
  if (name == domain) return true;
  // The dot check accepts "a.example.org" but not "notexample.org" for the domain "example.org".
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

}  // namespace corvend_remote::common
