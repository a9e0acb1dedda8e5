/*
 * Tests the endpoint's prefix for WebRTC, then its rewritten form for WebSocket, and leaves the
 * rest to the TCP route; whichever dial succeeds has its link wrapped in a NetStream.
 */
#include "libs/trov_common/src/socket_client/connect_endpoint.h"

#include "libs/trov_common/src/socket_client/tcp_route.h"
#include "libs/trov_common/src/webrtc/dial.h"
#include "libs/trov_common/src/websocket/websocket_link.h"
#include "libs/trov_common/src/websocket/websocket_url.h"

namespace trov_common::socket_client {

namespace asio = boost::asio;

asio::awaitable<Result<stream::NetStream>> connect_endpoint(std::string endpoint,
                                                            std::uint64_t timeout_ms) {
  if (endpoint.starts_with("webrtc://")) {
    auto link = co_await webrtc::dial_webrtc_link(std::move(endpoint), timeout_ms, false);
    if (!link) co_return tl::unexpected(link.error());
    co_return stream::NetStream(std::move(*link));
  }
  // The rewritten text goes into a string of its own, because a result without a WebSocket scheme
  // is discarded and `endpoint` must still be intact for the TCP route below.
  std::string url = websocket::websocket_url_for(endpoint);
  // Byte-exact and lower case: "WS://" is not a WebSocket URL here.
  if (url.starts_with("ws://") || url.starts_with("wss://")) {
    auto link = co_await websocket::dial_ws_link(std::move(url), timeout_ms);
    if (!link) co_return tl::unexpected(link.error());
    co_return stream::NetStream(std::move(*link));
  }
  // The caller's text, not the rewritten one.
  co_return co_await open_tcp_route(std::move(endpoint), std::nullopt, timeout_ms);
}

}  // namespace trov_common::socket_client
