#pragma once

// The handlers a set-up registers on a peer connection: state changes, remote data channels,
// channel opens and local ICE candidates. They keep the shared fields of a link current while
// holding only shared copies of those fields, never the link, and never the peer connection
// strongly. The stack runs their tasks on the "webrtc-io" runtime; tasks of one peer
// connection may overlap.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/webrtc/async_primitives.h"
#include "libs/trov_common/src/webrtc/link.h"
#include "libs/trov_common/src/webrtc/stack.h"

namespace trov_common::webrtc {

using ChannelSlot = std::shared_ptr<AsyncLocked<std::shared_ptr<DataChannel>>>;

// What the peer-state handler holds.
struct PeerStateContext {
  ChannelSlot channel_slot;
  WatchSender<ChannelState> ready_tx;
  std::weak_ptr<PeerConnection> peer;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<std::atomic<bool>> ever_connected;
};

// What the remote-channel handler holds.
struct RemoteChannelContext {
  WatchSender<ChannelState> ready_tx;
  ChannelSlot channel_slot;
  std::shared_ptr<std::atomic<bool>> channel_accepted;
};

// The candidate handler's sending end; dropped at the end of gathering.
struct CandidateForwarder {
  explicit CandidateForwarder(QueueSender<std::string> sender) : tx(std::move(sender)) {}
  std::mutex mutex;
  std::optional<QueueSender<std::string>> tx;
};

// The peer-state task for `state`; a connected state sets ever_connected before the task is
// made.
boost::asio::awaitable<void> on_peer_state(PeerStateContext context, PeerConnectionState state);
PeerConnection::StateHandler make_peer_state_handler(PeerStateContext context);

// Accepts the first ordered, fully reliable remote channel into the slot; closes the others
// once they open.
boost::asio::awaitable<void> on_remote_channel(RemoteChannelContext context,
                                               std::shared_ptr<DataChannel> channel);
PeerConnection::DataChannelHandler make_remote_channel_handler(RemoteChannelContext context);

// Open handlers.
boost::asio::awaitable<void> on_bootstrap_open(WatchSender<ChannelState> ready_tx);
boost::asio::awaitable<void> on_channel_open(WatchSender<ChannelState> ready_tx);
boost::asio::awaitable<void> close_rejected_channel(std::shared_ptr<DataChannel> channel);

// Forwards a candidate into the queue; none (end of gathering) drops the sending end.
boost::asio::awaitable<void> on_local_candidate(std::shared_ptr<CandidateForwarder> forwarder,
                                                std::optional<IceCandidate> candidate);
PeerConnection::CandidateHandler make_local_candidate_handler(QueueSender<std::string> sender);
boost::asio::awaitable<void> forward_local_candidate(QueueSender<std::string> sender,
                                                     IceCandidate candidate);
boost::asio::awaitable<void> ignore_local_candidate(std::optional<IceCandidate> candidate);

// The W3C RTCIceCandidateInit form of a local candidate.
struct CandidateInit {
  std::string candidate;  // "candidate:" + the SDP attribute form
  std::string sdp_mid;
  std::uint16_t sdp_mline_index = 0;
};
Result<CandidateInit> candidate_init(const IceCandidate& candidate);
// {"candidate":...,"sdpMid":...,"sdpMLineIndex":...,"usernameFragment":null}, compact.
Result<std::string> candidate_init_json(const CandidateInit& init);

// True admits `address` (4 or 16 bytes) for ICE: every IPv4 address, IPv6 but fe80::/10.
bool ice_address_filter(std::span<const std::uint8_t> address);

}  // namespace trov_common::webrtc
