#pragma once

// The WebSocket link of a network stream: one binary message per packet over a client
// connection (plain TCP, or TLS by the platform connector or the built-in client), connected
// directly, never through the proxy, with the TLS stack chosen per host and falling back
// across stacks. Sealed and opened by the link's frame cipher once a key is installed. Logs
// under "trov_common::websocket".
//
// Owned by one network stream and used by one task at a time on the executor it was dialled
// on. A receive abandoned by its caller's time limit keeps its read in flight and hands the
// message to the next receive, so nothing is lost; a send may run while that read waits (the
// client allows one read and one write at a time). Dropping the link closes the TCP connection
// at once, without a closing handshake, and wipes the cipher's keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/tcp/frame_cipher.h"
#include "libs/trov_common/src/tcp/frame_reader.h"
#include "libs/trov_common/src/tls/tls_cache.h"

namespace trov_common::websocket {

inline constexpr char kLogTarget[] = "trov_common::websocket";
inline constexpr std::string_view kTextAfterKey =
    "WebSocket text frame received after encryption was enabled";

class WsConnection;

class WebSocketLink {
 public:
  WebSocketLink(std::shared_ptr<WsConnection> connection, boost::asio::ip::tcp::endpoint local,
                std::uint64_t send_timeout_ms);
  WebSocketLink(WebSocketLink&&) noexcept;
  WebSocketLink& operator=(WebSocketLink&&) noexcept;
  ~WebSocketLink();

  const boost::asio::ip::tcp::endpoint& local_addr() const noexcept { return local_addr_; }
  // Replaces the cipher (the old one's keys are wiped); counters start again with it.
  void set_cipher(tcp::FrameCipher cipher);
  const std::optional<tcp::FrameCipher>& cipher() const noexcept { return cipher_; }
  std::uint64_t send_timeout_ms() const noexcept { return send_timeout_ms_; }
  void set_send_timeout_ms_for_testing(std::uint64_t ms) noexcept { send_timeout_ms_ = ms; }

 private:
  friend struct WebSocketLinkAccess;

  std::shared_ptr<WsConnection> connection_;
  boost::asio::ip::tcp::endpoint local_addr_;
  std::optional<tcp::FrameCipher> cipher_;
  std::uint64_t send_timeout_ms_ = 0;
  bool ended_ = false;
};

// The parts of a "ws://" or "wss://" URL a connection needs; an error text for a URL that
// cannot be made into a request (no host, a port outside 1-65535, another scheme).
struct WsTarget {
  bool secure = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string host_header;  // as in the URL, with brackets and any given port
  std::string path;         // "/" when the URL gives none
};
Result<WsTarget> parse_ws_url(std::string_view url);

// Connects to `url`, trying the TLS stacks as the per-host choice and the fallbacks say, each
// attempt within `timeout_ms`.
boost::asio::awaitable<Result<WebSocketLink>> dial_ws_link(std::string url,
                                                           std::uint64_t timeout_ms);

// Seals `payload` when keyed and sends it with ws_link_write.
boost::asio::awaitable<Status> ws_link_send(WebSocketLink& link, std::vector<std::uint8_t> payload);

// Sends `payload` as one binary message within the link's send limit (0: no limit).
boost::asio::awaitable<Status> ws_link_write(WebSocketLink& link,
                                             std::vector<std::uint8_t> payload);

// The next message's payload (opened when keyed), an error, or none at the end of the stream.
// After an error or the end every call reports the end.
boost::asio::awaitable<tcp::NextFrame> ws_link_next(WebSocketLink& link);

}  // namespace trov_common::websocket
