#include "src/common/api_request/api_request.h"

#include <mutex>
#include <optional>
#include <utility>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/log/log_throttle.h"
#include "libs/trov_common/src/socket_client/connect_endpoint.h"
#include "libs/trov_common/src/stream/net_stream.h"
#include "src/common/http_post/http_post.h"
#include "src/common/secure_connection/secure_connection.h"
#include "src/common/server_address/server_address.h"
#include "src/trovs_http/http_client/http_client.h"

namespace corvend_remote::common {
namespace {

constexpr char kTarget[] = "corvend_remote::common";
namespace rendezvous = trov_common::rendezvous;
namespace stream = trov_common::stream;
using trov_common::Error;
using trov_common::Result;
using trov_common::log::LogThrottle;

constexpr auto kThrottleInterval = std::chrono::seconds(600);
LogThrottle fallback_throttle(kThrottleInterval);
LogThrottle fallback_failed_throttle(kThrottleInterval);
LogThrottle tunnel_debug_throttle(kThrottleInterval);

struct ThrottleClock {
  std::mutex lock;
  std::function<std::chrono::steady_clock::time_point()> now;
};

ThrottleClock& throttle_clock() {
  static ThrottleClock* const clock = new ThrottleClock();
  return *clock;
}

std::chrono::steady_clock::time_point throttle_now() {
  ThrottleClock& clock = throttle_clock();
  std::lock_guard lock(clock.lock);
  return clock.now ? clock.now() : std::chrono::steady_clock::now();
}

// Logs `message` every time, or through `throttle` for heartbeat and telemetry URLs (with
// " (x<count>)" for the calls it stands for).
void log_maybe_throttled(LogThrottle& throttle, bool throttled, trov_common::log::Level level,
                         std::string message) {
  if (throttled) {
    const auto tick = trov_common::log::log_throttle_tick(throttle, throttle_now());
    if (!tick.report) return;
    message = trov_common::log::throttled_message(std::move(message), tick.count);
  }
  TROV_LOG(level, kTarget, "{}", message);
}

tl::unexpected<Error> failure(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}

// Steps 5 to 9 of the tunnel, inside its overall time limit.
boost::asio::awaitable<Result<rendezvous::HttpRelayResponse>> relay_exchange(
    std::string target, rendezvous::HttpRelayRequest request, std::uint64_t connect_ms) {
  auto net = co_await trov_common::socket_client::connect_endpoint(target, connect_ms);
  if (!net) co_return tl::unexpected(std::move(net.error()));

  // Only a secured connection carries the request: a plain one lets anyone on the path answer
  // it, and a forged grant answer would have the device sign a time of the forger's choice.
  if (trov_common::config::option_value("allow-websocket") == "Y") {
    co_return failure(std::string(kTunnelNotSecured));
  }
  const std::string key = co_await rendezvous_server_key(true);
  const Result<SecureOutcome> secured = co_await secure_rendezvous_connection(*net, key, 0, false);
  if (!secured) co_return tl::unexpected(secured.error());
  if (*secured != SecureOutcome::kSecured) co_return failure(std::string(kTunnelNotSecured));

  const rendezvous::RendezvousPacket packet = rendezvous::RendezvousPacket::of(std::move(request));
  const trov_common::Status sent = co_await stream::send_packet(*net, packet);
  if (!sent) co_return tl::unexpected(sent.error());

  const trov_common::tcp::NextFrame next = co_await stream::next_packet(*net);
  if (!next) co_return failure("TCP proxy connection closed without response");
  if (!*next) co_return failure("TCP proxy read error: " + next->error().text());
  auto answer = rendezvous::decode_rendezvous_packet(**next);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  auto* response = answer->get_if<rendezvous::HttpRelayResponse>();
  if (response == nullptr) co_return failure("Unexpected response from TCP proxy");
  co_return std::move(*response);
}

}  // namespace

void SetApiThrottleClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
  ThrottleClock& c = throttle_clock();
  std::lock_guard lock(c.lock);
  c.now = std::move(clock);
}

boost::asio::awaitable<Result<HttpPostAnswer>> http_post_json(std::string url,
                                                              std::vector<std::uint8_t> body,
                                                              std::string extra_header) {
  std::string key_url = trovs_http::http_client::tls_key_url(url);
  std::optional<std::string> extra;
  if (!extra_header.empty()) extra = std::move(extra_header);
  auto response = co_await poll_http_post_json(
      first_post_attempt(std::move(body), std::move(url), std::move(extra), std::move(key_url)));
  if (!response) co_return tl::unexpected(std::move(response.error()));
  co_return HttpPostAnswer{response->status, response->text()};
}

boost::asio::awaitable<Result<rendezvous::HttpRelayResponse>> relay_http_over_rendezvous(
    std::vector<rendezvous::HttpRelayHeader> headers, std::string method, std::string url,
    std::vector<std::uint8_t> body, TunnelLimits limits) {
  const std::string server = trov_common::config::current_rendezvous_server();
  if (server.empty()) co_return failure("No rendezvous server configured for TCP proxy");
  const std::string target = host_with_default_port(server, kRendezvousPort);

  UrlError url_error;
  const std::optional<ParsedUrl> parsed = parse_url(url, &url_error);
  if (!parsed) co_return failure(url_error.text);
  std::string path = parsed->path;
  if (parsed->query) path += "?" + *parsed->query;

  log_maybe_throttled(tunnel_debug_throttle, is_throttled_api_url(url),
                      trov_common::log::Level::Debug,
                      fmt::format("Sending {} {} via TCP proxy to {}", method, parsed->path, target));

  rendezvous::HttpRelayRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.body = trov_common::bytes_codec::Bytes::copy_of(body);
  co_return trov_common::lib::elapsed_as_error(co_await trov_common::lib::with_timeout(
      limits.exchange_ms, relay_exchange(target, std::move(request), limits.connect_ms)));
}

boost::asio::awaitable<Result<std::string>> tunnel_http_request(std::string url,
                                                                std::vector<std::uint8_t> body,
                                                                std::string extra_header,
                                                                TunnelLimits limits) {
  auto response = co_await relay_http_over_rendezvous(tunnel_request_headers(extra_header), "POST",
                                                      std::move(url), std::move(body), limits);
  if (!response) co_return tl::unexpected(std::move(response.error()));
  if (!response->error.empty()) co_return failure("TCP proxy error: " + response->error);
  co_return trov_common::utf8_lossy(response->body.as_string_view());
}

boost::asio::awaitable<Result<std::string>> send_api_request(std::string url,
                                                             std::vector<std::uint8_t> body,
                                                             std::string extra_header,
                                                             TunnelLimits limits) {
  const bool websocket = trov_common::config::option_value("allow-websocket") == "Y";
  if (builtin_setting("use-raw-tcp-for-api") == "Y" && !websocket && is_own_api_host(url)) {
    co_return co_await tunnel_http_request(std::move(url), std::move(body),
                                           std::move(extra_header), limits);
  }

  Result<HttpPostAnswer> http = co_await http_post_json(url, body, extra_header);
  if (http && http->status < 500) co_return std::move(http->body);
  if (websocket || !is_own_api_host(url)) {
    if (!http) co_return tl::unexpected(std::move(http.error()));
    co_return std::move(http->body);
  }

  const bool throttled = is_throttled_api_url(url);
  const std::string result =
      http ? describe_http_status(http->status) : describe_http_error(http.error().text());
  log_maybe_throttled(fallback_throttle, throttled, trov_common::log::Level::Warn,
                      fmt::format("HTTP {} to {} failed or 5xx (result: {}), trying TCP proxy "
                                  "fallback",
                                  "POST", url_origin_for_log(url), result));
  Result<std::string> tunnelled =
      co_await tunnel_http_request(url, std::move(body), std::move(extra_header), limits);
  if (tunnelled) co_return tunnelled;
  log_maybe_throttled(fallback_failed_throttle, throttled, trov_common::log::Level::Warn,
                      fmt::format("TCP proxy fallback also failed: {}", tunnelled.error().text()));
  if (!http) co_return tl::unexpected(std::move(http.error()));
  co_return std::move(http->body);
}

}  // namespace corvend_remote::common
