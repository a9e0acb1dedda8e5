/*
 * Carries one HTTP request inside a rendezvous packet and unwraps the reply. tunnel_http_request
 * builds the headers and turns the reply into text, relay_http_over_rendezvous picks the server
 * and reduces the URL to a path, and relay_exchange does the network steps under one time limit.
 * Those steps have a fixed order: connect, secure, send, then read a single frame. The connection
 * is local to the exchange, so nothing is carried over to the next request.
 */
#include "src/common/api_request/api_request.h"

#include <optional>
#include <utility>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/socket_client/connect_endpoint.h"
#include "libs/trov_common/src/stream/net_stream.h"
#include "src/common/api_request/api_log.h"
#include "src/common/secure_connection/secure_connection.h"
#include "src/common/server_address/server_address.h"

namespace corvend_remote::common {
namespace {

namespace rendezvous = trov_common::rendezvous;
namespace stream = trov_common::stream;
using trov_common::Error;
using trov_common::Result;

tl::unexpected<Error> failure(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}

// Connect, secure, send and wait for the answer, inside the overall time limit.
boost::asio::awaitable<Result<rendezvous::HttpRelayResponse>> relay_exchange(
    std::string target, rendezvous::HttpRelayRequest request, std::uint64_t connect_ms) {
  // Only a secured connection carries the request: a plain one lets anyone on the path answer
  // it, and a forged grant answer would have the device sign a time of the forger's choice.
  // A WebSocket route is never secured here, so it is refused before connecting.
  if (trov_common::config::option_value("allow-websocket") == "Y") {
    co_return failure(std::string(kTunnelNotSecured));
  }
  auto net = co_await trov_common::socket_client::connect_endpoint(target, connect_ms);
  if (!net) co_return tl::unexpected(std::move(net.error()));
  const std::string key = co_await rendezvous_server_key(true);
  const Result<SecureOutcome> secured = co_await secure_rendezvous_connection(*net, key, 0, false);
  if (!secured) co_return tl::unexpected(secured.error());
  // A call that succeeds can still report an outcome other than secured, so both checks must pass
  // before the request is sent.
  if (*secured != SecureOutcome::kSecured) co_return failure(std::string(kTunnelNotSecured));

  const rendezvous::RendezvousPacket packet = rendezvous::RendezvousPacket::of(std::move(request));
  const trov_common::Status sent = co_await stream::send_packet(*net, packet);
  if (!sent) co_return tl::unexpected(sent.error());

  // Only one frame is read: a packet of another kind is not skipped but ends the exchange with an
  // error.
  const trov_common::tcp::NextFrame next = co_await stream::next_packet(*net);
  // Two layers: an empty `next` means the connection closed, while a present one holds either a
  // frame or a read error.
  if (!next) co_return failure("TCP proxy connection closed without response");
  if (!*next) co_return failure("TCP proxy read error: " + next->error().text());
  auto answer = rendezvous::decode_rendezvous_packet(**next);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  // Points into `answer`, which must outlive the move below.
  auto* response = answer->get_if<rendezvous::HttpRelayResponse>();
  if (response == nullptr) co_return failure("Unexpected response from TCP proxy");
  co_return std::move(*response);
}

}  // namespace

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

  // Logs the path without its query, and has to come before `method` is moved into the request.
  log_api_line(ApiLogSite::kTunnelDebug, is_throttled_api_url(url),
                      trov_common::log::Level::Debug,
                      fmt::format("Sending {} {} via TCP proxy to {}", method, parsed->path, target));

  rendezvous::HttpRelayRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.headers = std::move(headers);
  request.body = trov_common::bytes_codec::Bytes::copy_of(body);
  // The exchange limit includes the connect: with the defaults, a connect that takes 10 s of its
  // 18 s leaves 26 s of the 36 s for securing, sending and waiting. Running out of time comes back
  // as an error like the others.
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
  // Only the `error` text decides failure here; with that empty, the body is returned as a
  // success.
  if (!response->error.empty()) co_return failure("TCP proxy error: " + response->error);
  // Bytes that are not valid UTF-8 do not fail the request; they are replaced in the text.
  co_return trov_common::utf8_lossy(response->body.as_string_view());
}

}  // namespace corvend_remote::common
