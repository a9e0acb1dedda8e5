/*
 * Gives three kinds of link one set of operations. The free functions look at which alternative
 * the stream's variant holds and forward to that transport, turning results into common types on
 * the way. install_session_key changes the link in place, so it belongs after the last plain
 * packet of the key agreement and before the first encrypted one. A moved-from stream may only be
 * destroyed or assigned to, because link() dereferences the optional unchecked.
 */
#include "libs/trov_common/src/stream/net_stream.h"

#include <fmt/format.h>

#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/webrtc/lifecycle.h"

namespace trov_common::stream {

namespace asio = boost::asio;

NetStream::NetStream(tcp::TcpLink link) : link_(std::in_place, std::move(link)) {}
NetStream::NetStream(websocket::WebSocketLink link) : link_(std::in_place, std::move(link)) {}
NetStream::NetStream(webrtc::WebRtcLink link) : link_(std::in_place, std::move(link)) {}

// A moved-from optional still counts as filled; without the reset, the source's destructor would
// run drop() on a moved-from link.
NetStream::NetStream(NetStream&& other) noexcept : link_(std::move(other.link_)) {
  other.link_.reset();
}

NetStream& NetStream::operator=(NetStream&& other) noexcept {
  // The old link is dropped before the new one moves in, so without this check a self-assignment
  // would destroy the link it is meant to keep.
  if (this != &other) {
    drop();
    link_ = std::move(other.link_);
    other.link_.reset();
  }
  return *this;
}

NetStream::~NetStream() { drop(); }

void NetStream::drop() noexcept {
  if (!link_) return;
  if (auto* rtc = std::get_if<webrtc::WebRtcLink>(&*link_); rtc && rtc->peer) {
    // The close holds its own reference to the peer connection and outlives the stream.
    webrtc::spawn_peer_close(rtc->peer);
  }
  // The links close their connections and wipe their ciphers' keys themselves.
  link_.reset();
}

asio::awaitable<Status> send_packet(NetStream& stream, const rendezvous::RendezvousPacket& packet) {
  auto& link = stream.link();
  if (auto* tcp_link = std::get_if<tcp::TcpLink>(&link)) {
    co_return co_await tcp::tcp_link_send(*tcp_link, packet);
  }
  // The TCP link took the packet as it is; the other two need finished bytes, so an encoding error
  // returns before either is touched.
  auto encoded = rendezvous::encode_rendezvous_packet(packet);
  if (!encoded) co_return tl::unexpected(encoded.error());
  if (auto* ws = std::get_if<websocket::WebSocketLink>(&link)) {
    co_return co_await websocket::ws_link_send(*ws, std::move(*encoded));
  }
  co_return co_await webrtc::webrtc_link_send(std::get<webrtc::WebRtcLink>(link), *encoded);
}

asio::awaitable<tcp::NextFrame> next_packet(NetStream& stream) {
  auto& link = stream.link();
  if (auto* tcp_link = std::get_if<tcp::TcpLink>(&link)) {
    co_return co_await tcp::tcp_link_next(*tcp_link);
  }
  if (auto* ws = std::get_if<websocket::WebSocketLink>(&link)) {
    co_return co_await websocket::ws_link_next(*ws);
  }
  auto next = co_await webrtc::webrtc_link_next(std::get<webrtc::WebRtcLink>(link));
  // The result has two layers: no value is the end of the stream, an inner error is passed on, and
  // what remains is the frame.
  if (!next) co_return std::nullopt;
  if (!*next) co_return tcp::NextFrame(tl::unexpected(next->error()));
  co_return tcp::NextFrame(std::move(**next));
}

asio::awaitable<tcp::NextFrame> next_within(NetStream& stream, std::uint64_t limit_ms) {
  auto timed = co_await lib::with_timeout(limit_ms, next_packet(stream));
  if (!timed) co_return std::nullopt;  // the limit passed: reported like a clean end
  co_return std::move(*timed);
}

namespace {

template <class Keyed>
Status install_on(Keyed& link, tcp::SessionKey key, bool initiator,
                  const tcp::KeyExchangeTranscript& transcript) {
  switch (transcript.version) {
    case 0:
      link.set_cipher(tcp::FrameCipher::single_key(std::move(key)));
      return {};
    case 1: {
      // `initiator` and the transcript's other contents matter only for this version. The
      // derivation can fail, so the link is touched only once a complete cipher exists.
      auto cipher = tcp::derive_directional_keys(std::move(key), initiator, transcript);
      if (!cipher) return tl::unexpected(cipher.error());
      link.set_cipher(std::move(*cipher));
      return {};
    }
    default:
      // No cipher took over the key on this path, so it is wiped here.
      key.wipe();
      return fail(fmt::format("unsupported key exchange version {}", transcript.version));
  }
}

}  // namespace

Status install_session_key(NetStream& stream, tcp::SessionKey key, bool initiator,
                           const tcp::KeyExchangeTranscript& transcript) {
  auto& link = stream.link();
  if (auto* tcp_link = std::get_if<tcp::TcpLink>(&link)) {
    return install_on(*tcp_link, std::move(key), initiator, transcript);
  }
  if (auto* ws = std::get_if<websocket::WebSocketLink>(&link)) {
    return install_on(*ws, std::move(key), initiator, transcript);
  }
  // WebRTC frames stay unencrypted; the key is only wiped (also by its destructor).
  key.wipe();
  // Only version 0 changes the link; the other versions return an error and leave it unmarked.
  switch (transcript.version) {
    case 0:
      webrtc::mark_webrtc_link_keyed(std::get<webrtc::WebRtcLink>(link));
      return {};
    case 1:
      return fail("key exchange version 1 does not apply to WebRTC");
    default:
      return fail(fmt::format("unsupported key exchange version {}", transcript.version));
  }
}

asio::ip::tcp::endpoint local_addr(const NetStream& stream) {
  const auto& link = stream.link();
  if (const auto* tcp_link = std::get_if<tcp::TcpLink>(&link)) return tcp_link->local_addr();
  if (const auto* ws = std::get_if<websocket::WebSocketLink>(&link)) return ws->local_addr();
  // A default-constructed endpoint is the IPv4 wildcard address with port 0.
  return {};
}

}  // namespace trov_common::stream
