#pragma once

// NetStream: the one connection to a rendezvous, relay or API server, over a framed TCP link,
// a WebSocket link or a WebRTC link, with the operations every caller uses. A stream has one
// owner and every operation takes it exclusively: one task at a time, on the executor that
// opened it. Dropping it closes the link; a WebRTC link's peer connection is closed on the
// "webrtc-io" runtime without waiting.

#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"
#include "libs/trov_common/src/tcp/frame_reader.h"
#include "libs/trov_common/src/tcp/key_derivation.h"
#include "libs/trov_common/src/tcp/session_key.h"
#include "libs/trov_common/src/tcp/tcp_link.h"
#include "libs/trov_common/src/webrtc/link.h"
#include "libs/trov_common/src/websocket/websocket_link.h"

namespace trov_common::stream {

class NetStream {
 public:
  using Link = std::variant<tcp::TcpLink, websocket::WebSocketLink, webrtc::WebRtcLink>;

  explicit NetStream(tcp::TcpLink link);
  explicit NetStream(websocket::WebSocketLink link);
  explicit NetStream(webrtc::WebRtcLink link);
  NetStream(NetStream&& other) noexcept;
  NetStream& operator=(NetStream&& other) noexcept;
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;
  ~NetStream();

  Link& link() { return *link_; }
  const Link& link() const { return *link_; }

 private:
  void drop() noexcept;

  std::optional<Link> link_;  // empty only after a move
};

// Encodes `packet` and sends it as one frame; an encoding failure sends nothing.
boost::asio::awaitable<Status> send_packet(NetStream& stream,
                                           const rendezvous::RendezvousPacket& packet);

// The next whole frame (opened when keyed), an error, or none when the peer closed cleanly.
boost::asio::awaitable<tcp::NextFrame> next_packet(NetStream& stream);

// next_packet within `limit_ms`; none also when the limit passes first. Nothing is lost: an
// abandoned read's frame comes with a later call.
boost::asio::awaitable<tcp::NextFrame> next_within(NetStream& stream, std::uint64_t limit_ms);

// Switches on frame encryption after the key agreement, by the transcript's version: 0 one
// key both ways (WebRTC: only marks the link keyed), 1 per-direction keys (not on WebRTC).
// `key` is wiped on every path; on failure the installed cipher stays.
Status install_session_key(NetStream& stream, tcp::SessionKey key, bool initiator,
                           const tcp::KeyExchangeTranscript& transcript);

// The local address of the TCP connection under the stream; unspecified for WebRTC.
boost::asio::ip::tcp::endpoint local_addr(const NetStream& stream);

}  // namespace trov_common::stream
