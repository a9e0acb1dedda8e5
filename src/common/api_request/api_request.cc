/*
 * Posts JSON over HTTP and decides when the same request is repeated through the tunnel.
 * http_post_json makes the HTTP attempt and hands back whatever status came; send_api_request
 * judges that status, checks whose host the URL names and picks the result. A server may see one
 * request twice, since an HTTP attempt that failed or answered 5xx can be followed by the tunnel.
 */
#include "src/common/api_request/api_request.h"

#include <optional>
#include <utility>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "src/common/api_request/api_log.h"
#include "src/common/http_post/http_post.h"
#include "src/trovs_http/http_client/http_client.h"

namespace corvend_remote::common {

using trov_common::Result;

boost::asio::awaitable<Result<HttpPostAnswer>> http_post_json(std::string url,
                                                              std::vector<std::uint8_t> body,
                                                              std::string extra_header) {
  // Taken before `url` is moved in the call below: the order in which arguments are evaluated is
  // unspecified.
  std::string key_url = trovs_http::http_client::tls_key_url(url);
  std::optional<std::string> extra;
  if (!extra_header.empty()) extra = std::move(extra_header);
  auto response = co_await poll_http_post_json(
      first_post_attempt(std::move(body), std::move(url), std::move(extra), std::move(key_url)));
  if (!response) co_return tl::unexpected(std::move(response.error()));
  co_return HttpPostAnswer{response->status, response->text()};
}

boost::asio::awaitable<Result<std::string>> send_api_request(std::string url,
                                                             std::vector<std::uint8_t> body,
                                                             std::string extra_header,
                                                             TunnelLimits limits) {
  const bool websocket = trov_common::config::option_value("allow-websocket") == "Y";
  // On this route the tunnel's outcome is final, with no HTTP attempt after it.
  if (builtin_setting("use-raw-tcp-for-api") == "Y" && !websocket && is_own_api_host(url)) {
    co_return co_await tunnel_http_request(std::move(url), std::move(body),
                                           std::move(extra_header), limits);
  }

  // Passed as copies, because the tunnel may still need all three.
  Result<HttpPostAnswer> http = co_await http_post_json(url, body, extra_header);
  // A 404 returns its body here as a success; a 503 goes on to the fallback.
  if (http && http->status < 500) co_return std::move(http->body);
  if (websocket || !is_own_api_host(url)) {
    if (!http) co_return tl::unexpected(std::move(http.error()));
    co_return std::move(http->body);
  }

  const bool throttled = is_throttled_api_url(url);
  const std::string result =
      http ? describe_http_status(http->status) : describe_http_error(http.error().text());
  log_api_line(ApiLogSite::kFallback, throttled, trov_common::log::Level::Warn,
                      fmt::format("HTTP {} to {} failed or 5xx (result: {}), trying TCP proxy "
                                  "fallback",
                                  "POST", url_origin_for_log(url), result));
  Result<std::string> tunnelled =
      co_await tunnel_http_request(url, std::move(body), std::move(extra_header), limits);
  if (tunnelled) co_return tunnelled;
  log_api_line(ApiLogSite::kFallbackFailed, throttled, trov_common::log::Level::Warn,
                      fmt::format("TCP proxy fallback also failed: {}", tunnelled.error().text()));
  // The tunnel's error is only logged. The caller gets the first HTTP outcome: its error, or the
  // 503's body as a success.
  if (!http) co_return tl::unexpected(std::move(http.error()));
  co_return std::move(http->body);
}

}  // namespace corvend_remote::common
