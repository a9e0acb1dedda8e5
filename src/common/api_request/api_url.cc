/*
 * Works out the API server's base URL and answers questions about request URLs by parsing them
 * with libcurl. parse_url is the common step: the host comparison, the log form and the throttle
 * test all read its ParsedUrl rather than the raw text. The base URL is derived again from the
 * options snapshot at each host comparison, so a changed option takes effect without a restart.
 * The rest shapes headers and results for the tunnel and the log.
 */
#include "src/common/api_request/api_url.h"

#include <curl/curl.h>

#include <memory>

#include "libs/trov_common/src/base/debug_form.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/password_security.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/lib/address.h"
#include "src/common/server_address/server_address.h"
#include "src/ui_interface/options_snapshot.h"

namespace corvend_remote::common {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed URL; none when the URL lacks it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string text(raw);
  // libcurl allocated this string, so it has to be released with curl_free once copied.
  curl_free(raw);
  return text;
}

// Changes A to Z only, whatever the locale; other bytes stay as they are.
void lower_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string builtin_setting(std::string_view key) {
  return trov_common::config::builtin_options().get(key).value_or(std::string());
}

std::string custom_or_provisioned_server(std::string_view server) {
  // Nothing is provisioned into this build, so only the given server counts.
  return std::string(server);
}

std::string derive_api_base_url(std::string_view api_server,
                                std::string_view custom_rendezvous_server) {
  // Comes first, so that disabled registration overrides even a configured API server.
  if (trov_common::config::device_registration_disabled()) return std::string();
  std::string url;
  if (!api_server.empty()) {
    url = std::string(api_server);
  } else {
    const std::string server = custom_or_provisioned_server(custom_rendezvous_server);
    if (!server.empty()) {
      // The offset -2 is the gap between kRendezvousPort, 21116, and kApiPort, 21114. Text that
      // comes back unchanged gets the API port appended instead.
      const std::string shifted = trov_common::lib::shift_port(server, -2);
      url = shifted != server ? "http://" + shifted
                              : "http://" + server + ":" + std::to_string(kApiPort);
    } else {
      url = std::string(trov_common::config::builtin_upstream_api_server());
    }
  }
  if (url.ends_with('/')) url.pop_back();
  const std::string api_port = ":" + std::to_string(kApiPort);
  if (url.starts_with("https") && url.ends_with(api_port) &&
      builtin_setting("allow-https-21114") != "Y") {
    std::string stripped;
    for (std::size_t at = 0; at < url.size();) {
      if (url.compare(at, api_port.size(), api_port) == 0) {
        at += api_port.size();
      } else {
        stripped += url[at++];
      }
    }
    url = std::move(stripped);
  }
  return url;
}

std::string snapshot_api_base_url() {
  return derive_api_base_url(ui_interface::snapshot_option_value_api("api-server"),
                             ui_interface::snapshot_option_value_api("custom-rendezvous-server"));
}

std::optional<ParsedUrl> parse_url(std::string_view text, UrlError* error) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) {
    if (error) error->text = curl_url_strerror(CURLUE_OUT_OF_MEMORY);
    return std::nullopt;
  }
  // The flag admits schemes libcurl cannot transfer. Text without a scheme is still refused, as no
  // default is requested. The copy supplies the ending NUL that a string_view may lack.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    if (error) error->text = curl_url_strerror(rc);
    return std::nullopt;
  }
  ParsedUrl parsed;
  parsed.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or(std::string());
  parsed.host = url_part(url.get(), CURLUPART_HOST).value_or(std::string());
  lower_ascii(parsed.host);
  parsed.port = url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  parsed.path = url_part(url.get(), CURLUPART_PATH).value_or(std::string("/"));
  parsed.query = url_part(url.get(), CURLUPART_QUERY);
  return parsed;
}

bool is_own_api_host(std::string_view url) {
  const std::string base = snapshot_api_base_url();
  if (base.empty() || is_upstream_project_host(base)) return false;
  const std::optional<ParsedUrl> target = parse_url(url);
  const std::optional<ParsedUrl> own = parse_url(base);
  // Only hosts are compared, so a URL on another port or scheme still matches. Both sides went
  // through parse_url, which makes the comparison ignore ASCII case.
  return target && own && !target->host.empty() && target->host == own->host;
}

std::string url_origin_for_log(std::string_view url) {
  const std::optional<ParsedUrl> parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return "<invalid-url>";
  // Login details in the URL are left out too, since ParsedUrl does not hold them.
  std::string out = parsed->scheme + "://" + parsed->host;
  if (parsed->port) out += ":" + *parsed->port;
  return out + parsed->path;
}

bool is_throttled_api_url(std::string_view url) {
  const std::optional<ParsedUrl> parsed = parse_url(url);
  return parsed &&
         (parsed->path.ends_with("/api/heartbeat") || parsed->path.ends_with("/api/telemetry"));
}

std::vector<trov_common::rendezvous::HttpRelayHeader> tunnel_request_headers(
    std::string_view extra_header) {
  std::vector<trov_common::rendezvous::HttpRelayHeader> headers;
  bool names_content_type = false;
  if (!extra_header.empty()) {
    // "X-Key: a: b" splits into "X-Key" and "a: b". Text without ": " adds no header, and the JSON
    // content type is still sent.
    const std::size_t split = extra_header.find(": ");
    if (split != std::string_view::npos) {
      std::string name(extra_header.substr(0, split));
      std::string lower = name;
      lower_ascii(lower);
      names_content_type = lower == "content-type";
      headers.push_back({std::move(name), std::string(extra_header.substr(split + 2)), {}});
    }
  }
  if (!names_content_type) {
    headers.insert(headers.begin(), {"Content-Type", "application/json", {}});
  }
  return headers;
}

std::string describe_http_status(std::uint16_t status) {
  return "Ok(" + std::to_string(status) + ")";
}

std::string describe_http_error(std::string_view error) {
  return "Err(" + trov_common::debug_quoted(error) + ")";
}

}  // namespace corvend_remote::common
