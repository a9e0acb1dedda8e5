#pragma once

// WebRtcLink: one peer connection carrying rendezvous packets over one ordered, reliable data
// channel, in fragments (framing.h). Copies of a link share its state: copying duplicates the
// fingerprint, time-out and relay flag, makes a new readiness receiver, and shares every
// other field. A link may be used from any thread; each mutable part has its own lock or is
// atomic.
//
// Lock order: the session map's lock before a readiness watch's internal lock. The link's own
// locks are held one at a time, except that recv_state is held for a whole receive.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/webrtc/async_primitives.h"
#include "libs/trov_common/src/webrtc/framing.h"
#include "libs/trov_common/src/webrtc/stack.h"

namespace trov_common::webrtc {

// Readiness of the negotiated data channel.
struct ChannelState {
  enum class Kind : std::uint8_t { Pending, Open, Closed };
  Kind kind = Kind::Pending;
  std::string reason;  // for Closed: "failed" or "closed"

  static ChannelState pending() { return {}; }
  static ChannelState open() { return {Kind::Open, {}}; }
  static ChannelState closed(std::string why) { return {Kind::Closed, std::move(why)}; }
  bool operator==(const ChannelState&) const = default;
};

// Hand-over bookkeeping between a set-up and its caller.
struct HandoffState {
  std::atomic<std::size_t> pending_handoffs{0};
  std::atomic<bool> delivered{false};
  std::atomic<bool> abandoned{false};
};

struct WebRtcLink {
  std::string session_fingerprint;
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<AsyncLocked<std::shared_ptr<DataChannel>>> channel_slot;
  WatchReceiver<ChannelState> ready_rx;
  std::shared_ptr<AsyncLocked<QueueReceiver<std::string>>> local_candidates;
  std::shared_ptr<AsyncLocked<std::shared_ptr<DetachedDataChannel>>> detached_channel;
  std::shared_ptr<AsyncSemaphore> send_gate;
  std::shared_ptr<AsyncLocked<RecvState>> recv_state;
  // Set with release ordering when a version-0 session key is installed on the stream;
  // nothing in the link reads it.
  std::shared_ptr<std::atomic<bool>> keyed;
  std::shared_ptr<HandoffState> handoff;
  std::shared_ptr<const std::string> shared_text;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_received;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<std::atomic<bool>> ever_connected;
  std::shared_ptr<std::atomic<std::size_t>> max_frame;
  std::uint64_t timeout_ms = 0;
  bool relay_only = false;
};

// What a new link starts with, beside its shared fields' initial values.
struct LinkParts {
  std::string session_fingerprint;
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<DataChannel> channel;
  WatchReceiver<ChannelState> ready_rx;
  QueueReceiver<std::string> local_candidates;
  std::string shared_text;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<std::atomic<bool>> ever_connected;
  std::uint64_t timeout_ms = 0;
  bool relay_only = false;
};

// A link with one send permit, empty buffers, no detached channel yet and max_frame
// MAX_FRAME_SIZE.
WebRtcLink make_webrtc_link(LinkParts parts);

// Marks the link keyed (release ordering), as a version-0 key install does.
void mark_webrtc_link_keyed(const WebRtcLink& link) noexcept;

// Sends `payload` as one link message in three phases (readiness, gate, write), each limited
// to timeout_ms when it is above 0. The caller keeps `payload` alive until the send ends.
boost::asio::awaitable<Status> webrtc_link_send(WebRtcLink& link,
                                                std::span<const std::uint8_t> payload);

// The next link message; none at the end of the stream. Every failure and the end start a
// close of the peer connection. Cancelled between pieces, it keeps what arrived for the next
// call.
boost::asio::awaitable<std::optional<Result<bytes_codec::Bytes>>> webrtc_link_next(
    WebRtcLink& link);

// Writes the pieces of `payload`; on an error `partial_sent` tells whether a piece went out.
boost::asio::awaitable<Status> write_fragments(WebRtcLink& link,
                                               std::span<const std::uint8_t> payload,
                                               bool& partial_sent);

// Succeeds once the data channel is open; "WebRTC connection closed: {reason}" once closed.
boost::asio::awaitable<Status> wait_channel_ready(WebRtcLink& link);

// The detached channel, detaching the negotiated one on first use.
boost::asio::awaitable<Result<std::shared_ptr<DetachedDataChannel>>> take_data_channel(
    WebRtcLink& link);

}  // namespace trov_common::webrtc
