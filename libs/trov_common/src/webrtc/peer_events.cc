/*
 * Reacts to what a peer connection reports and passes it on to the parts of a link. State changes
 * set atomic flags, and a failed or closed peer publishes a closed state, closes the slot's
 * channel and takes its entries out of the session map. The first suitable remote channel goes
 * into the slot, and its opening publishes the open state. Local candidates become JSON text in a
 * queue. The make_ functions wrap these tasks as handlers around a shared context that outlives
 * each call.
 */
#include "libs/trov_common/src/webrtc/peer_events.h"

#include <vector>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/json_write/json_write.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/lifecycle.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;

constexpr char kLogTarget[] = "trov_common::webrtc";

// Gives on_local_candidate, which is no coroutine itself, a task to return when there is nothing
// to forward.
asio::awaitable<void> done() { co_return; }

asio::awaitable<void> close_if_alive(std::weak_ptr<DataChannel> channel) {
  if (auto strong = channel.lock()) co_await close_rejected_channel(std::move(strong));
}

}  // namespace

asio::awaitable<void> on_peer_state(PeerStateContext context, PeerConnectionState state) {
  PeerStateContext& ctx = context;
  LOG_DEBUG(kLogTarget, "WebRTC session peer connection state: {}",
            peer_connection_state_text(state));
  if (state == PeerConnectionState::Disconnected) ctx.disconnected->store(true);
  if (state == PeerConnectionState::Connected) ctx.disconnected->store(false);
  if (state != PeerConnectionState::Failed && state != PeerConnectionState::Closed) co_return;

  const std::string reason(peer_connection_state_text(state));
  // Published before the first co_await below, so a watcher learns of the end without waiting for
  // the slot's lock or the channel's close.
  ctx.ready_tx.send(ChannelState::closed(reason));
  LOG_DEBUG(kLogTarget, "WebRTC session closing due to {}", reason);
  std::shared_ptr<DataChannel> channel;
  {
    // The pointer is copied out so that the lock is free again before close is awaited; the copy
    // keeps the channel alive meanwhile.
    auto slot = co_await ctx.channel_slot->lock();
    channel = *slot;
  }
  if (channel) (void)co_await channel->close();
  LOG_DEBUG(kLogTarget, "WebRTC session stream closed");

  std::shared_ptr<PeerConnection> peer = ctx.peer.lock();
  if (!peer) co_return;
  peer->on_ice_candidate(ignore_local_candidate);

  std::vector<WebRtcLink> removed;  // released after the lock, outside the map
  {
    auto sessions = co_await webrtc_sessions().lock();
    // Matching by peer, not by key, leaves alone an entry that another set-up has since stored
    // under the same key. Keys are gathered first because extracting inside that loop would
    // invalidate its iterator.
    std::vector<std::string> keys;
    for (const auto& [key, link] : *sessions) {
      if (link.peer == peer) keys.push_back(key);
    }
    for (const std::string& key : keys) {
      auto node = sessions->extract(key);
      removed.push_back(std::move(node.mapped()));
      LOG_DEBUG(kLogTarget, "WebRTC session removed key: {}", key);
    }
  }
}

PeerConnection::StateHandler make_peer_state_handler(PeerStateContext context) {
  auto shared = std::make_shared<const PeerStateContext>(std::move(context));
  return [shared](PeerConnectionState state) {
    // Set here, as the handler is called, because an awaitable does not run until it is awaited.
    if (state == PeerConnectionState::Connected) shared->ever_connected->store(true);
    return on_peer_state(*shared, state);
  };
}

asio::awaitable<void> on_remote_channel(RemoteChannelContext context,
                                        std::shared_ptr<DataChannel> channel) {
  RemoteChannelContext& ctx = context;
  const std::string label = channel->label();
  const bool reliable = channel->ordered() && !channel->max_packet_lifetime().has_value() &&
                        !channel->max_retransmits().has_value();
  // Reliability is tested before the flag is exchanged, so an unsuitable channel does not use up
  // the single acceptance. An ordered channel with max_retransmits of 0 is refused too, since it
  // is the presence of a limit that counts, not its size. The exchange lets just one of several
  // overlapping calls see false.
  if (!reliable) {
    LOG_WARN(kLogTarget, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
  } else if (ctx.channel_accepted->exchange(true)) {
    LOG_WARN(kLogTarget, "Ignoring extra WebRTC data channel {}", label);
  } else {
    LOG_DEBUG(kLogTarget, "Remote data channel {} ready", label);
    {
      // The slot is filled before the open handler is registered, so the open state that handler
      // publishes comes after the channel is in place.
      auto slot = co_await ctx.channel_slot->lock();
      *slot = channel;
    }
    channel->on_open([ready_tx = std::move(ctx.ready_tx)]() { return on_channel_open(ready_tx); });
    co_return;
  }
  // The refused channel holds its own handler; the close breaks that cycle.
  std::weak_ptr<DataChannel> weak = channel;
  channel->on_open([weak]() { return close_if_alive(weak); });
}

PeerConnection::DataChannelHandler make_remote_channel_handler(RemoteChannelContext context) {
  auto shared = std::make_shared<const RemoteChannelContext>(std::move(context));
  return [shared](std::shared_ptr<DataChannel> channel) {
    return on_remote_channel(*shared, std::move(channel));
  };
}

asio::awaitable<void> on_bootstrap_open(WatchSender<ChannelState> ready_tx) {
  LOG_DEBUG(kLogTarget, "Local data channel bootstrap open.");
  ready_tx.send(ChannelState::open());
  co_return;
}

asio::awaitable<void> on_channel_open(WatchSender<ChannelState> ready_tx) {
  ready_tx.send(ChannelState::open());
  co_return;
}

asio::awaitable<void> close_rejected_channel(std::shared_ptr<DataChannel> channel) {
  auto closed = co_await channel->close();
  if (!closed) {
    LOG_DEBUG(kLogTarget, "failed to close rejected data channel: {}", closed.error().text());
  }
}

// Works at call time, not when the task runs: a candidate reported before the end of gathering
// already has its own copy of the sender and is still forwarded after tx is reset. One reported
// later finds tx empty and is dropped.
asio::awaitable<void> on_local_candidate(std::shared_ptr<CandidateForwarder> forwarder,
                                         std::optional<IceCandidate> candidate) {
  std::optional<QueueSender<std::string>> sender;
  {
    std::lock_guard guard(forwarder->mutex);
    if (!candidate) {
      forwarder->tx.reset();
    } else if (forwarder->tx) {
      sender.emplace(*forwarder->tx);
    }
  }
  if (!sender) return done();
  return forward_local_candidate(std::move(*sender), std::move(*candidate));
}

PeerConnection::CandidateHandler make_local_candidate_handler(QueueSender<std::string> sender) {
  auto forwarder = std::make_shared<CandidateForwarder>(std::move(sender));
  return [forwarder](std::optional<IceCandidate> candidate) {
    return on_local_candidate(forwarder, std::move(candidate));
  };
}

asio::awaitable<void> forward_local_candidate(QueueSender<std::string> sender,
                                              IceCandidate candidate) {
  auto init = candidate_init(candidate);
  if (!init) {
    LOG_WARN(kLogTarget, "failed to convert local ICE candidate to JSON: {}", init.error().text());
    co_return;
  }
  auto text = candidate_init_json(*init);
  if (!text) {
    LOG_WARN(kLogTarget, "failed to serialize local ICE candidate: {}", text.error().text());
    co_return;
  }
  sender.send(std::move(*text));
}

asio::awaitable<void> ignore_local_candidate(std::optional<IceCandidate> candidate) {
  candidate.reset();
  co_return;
}

Result<CandidateInit> candidate_init(const IceCandidate& candidate) {
  if (candidate.sdp_attribute.empty()) return fail("empty candidate");
  if (candidate.sdp_attribute.find_first_of("\r\n") != std::string::npos) {
    return fail("candidate holds a line break");
  }
  return CandidateInit{
      .candidate = "candidate:" + candidate.sdp_attribute, .sdp_mid = {}, .sdp_mline_index = 0};
}

Result<std::string> candidate_init_json(const CandidateInit& init) {
  // The writer would replace ill-formed bytes; a changed candidate is worse than none.
  if (!is_valid_utf8(init.candidate) || !is_valid_utf8(init.sdp_mid)) {
    return fail("candidate is not valid UTF-8");
  }
  std::string out = "{\"candidate\":";
  json::append_string(out, init.candidate);
  out += ",\"sdpMid\":";
  json::append_string(out, init.sdp_mid);
  out += ",\"sdpMLineIndex\":";
  json::append_uint(out, init.sdp_mline_index);
  out += ",\"usernameFragment\":null}";
  return out;
}

bool ice_address_filter(std::span<const std::uint8_t> address) {
  if (address.size() != 16) return true;
  // The mask keeps the top two bits of the second byte, as the prefix is ten bits long: fe80 and
  // febf both give 0x80 and are refused, while fec0 gives 0xC0 and is admitted.
  return !(address[0] == 0xFE && (address[1] & 0xC0) == 0x80);
}

}  // namespace trov_common::webrtc
