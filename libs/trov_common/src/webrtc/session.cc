/*
 * Turns an endpoint into a link held by a guard. An answering set-up first looks in the session
 * map by the remote offer's fingerprint and may return at once; otherwise a peer connection is
 * made, its handlers are registered, the descriptions are set on it, and a second lookup either
 * stores the new link or yields to one stored meanwhile. Handlers and link share the channel slot,
 * the flags and the two ends of a queue and a watch, which is how later events reach the link. A
 * mutex guards the overrides for the stack and the watchdog delay.
 */
#include "libs/trov_common/src/webrtc/session.h"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/endpoint.h"
#include "libs/trov_common/src/webrtc/gst_stack.h"
#include "libs/trov_common/src/webrtc/ice_servers.h"
#include "libs/trov_common/src/webrtc/peer_events.h"
#include "libs/trov_common/src/webrtc/sdp.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;

constexpr char kLogTarget[] = "trov_common::webrtc";

// stack_set is kept apart from stack because a null override is meaningful: it makes webrtc_stack
// return none instead of the built-in stack.
struct Hooks {
  std::mutex mutex;
  bool stack_set = false;
  std::shared_ptr<WebRtcStack> stack;
  std::chrono::steady_clock::duration watchdog_delay{0};
};

Hooks& hooks() {
  // Never deleted, so the mutex stays usable by threads still running while static objects are
  // destroyed.
  static auto* value = new Hooks();
  return *value;
}

std::chrono::steady_clock::duration watchdog_delay() {
  std::lock_guard guard(hooks().mutex);
  if (hooks().watchdog_delay.count() > 0) return hooks().watchdog_delay;
  return WATCHDOG_DELAY;
}

// Under the session map's lock (the readiness read takes the watch's own lock inside it).
bool reusable(const WebRtcLink& entry, bool relay_only) {
  // A link still pending passes, so a second dial can join a session that has not opened yet. A
  // difference in relay_only refuses it in either direction.
  return entry.relay_only == relay_only && !entry.handoff->abandoned.load() &&
         !entry.disconnected->load() && entry.ready_rx.borrow().kind != ChannelState::Kind::Closed;
}

// The session is built up to a peer connection; a failed step closes it and waits.
template <class T>
asio::awaitable<Result<T>> close_then_fail(const std::shared_ptr<PeerConnection>& peer,
                                           Error error) {
  (void)co_await peer->close();
  // The error of the failed step is returned and the result of the close is dropped, so a failing
  // close cannot hide why the set-up stopped.
  co_return tl::unexpected(std::move(error));
}

void warn_if_over_budget(const std::string& endpoint) {
  if (endpoint.size() <= ENDPOINT_UDP_BUDGET) return;
  LOG_WARN(kLogTarget,
           "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may "
           "never receive it",
           endpoint.size(), ENDPOINT_UDP_BUDGET);
}

}  // namespace

std::string session_key(bool offer_role, std::string_view fingerprint) {
  // The role prefix keeps an offering and an answering session apart even when both carry the same
  // fingerprint.
  std::string key = offer_role ? "offer:" : "answer:";
  key.append(fingerprint);
  return key;
}

PeerConnectionSettings webrtc_peer_settings(std::string_view endpoint, bool relay_only,
                                            std::vector<IceServerEntry> ice_servers) {
  PeerConnectionSettings settings;
  settings.ice_servers = std::move(ice_servers);
  settings.ice_transport_policy = relay_only ? IceTransportPolicy::Relay : IceTransportPolicy::All;
  settings.ice_address_filter = ice_address_filter;
  settings.multicast_dns = false;
  settings.detach_data_channels = true;
  // With 5 and 300 seconds, a peer can count as disconnected long before it fails; meanwhile
  // reusable refuses its link, and on_peer_state clears the flag if it connects again.
  settings.ice_disconnected_timeout = ICE_DISCONNECTED_TIMEOUT;
  settings.ice_failed_timeout = ICE_FAILED_TIMEOUT;
  settings.ice_keepalive_interval = ICE_KEEPALIVE_INTERVAL;
  if (!endpoint.empty()) settings.ice_max_binding_requests = ICE_MAX_BINDING_REQUESTS;
  return settings;
}

bool webrtc_congestion_control_allowed() {
  return config::option_value("allow-webrtc-congestion-control") == "Y";
}

asio::awaitable<Result<HandoffGuard>> setup_webrtc_link(std::shared_ptr<WebRtcStack> stack,
                                                        std::string endpoint,
                                                        std::uint64_t timeout_ms, bool relay_only) {
  LOG_DEBUG(kLogTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());

  std::string remote_json;
  std::string fingerprint;
  if (!endpoint.empty()) {
    auto json = decode_webrtc_endpoint(endpoint);
    if (!json) co_return tl::unexpected(json.error());
    remote_json = std::move(*json);
  }
  // The role follows from the decoded text, not from the endpoint: an empty endpoint and one that
  // decodes to nothing both make an offer.
  const bool offer_role = remote_json.empty();
  if (!offer_role) {
    auto remote = read_endpoint_description(remote_json);
    if (!remote) co_return tl::unexpected(remote.error());
    auto remote_fingerprint = sdp_fingerprint(remote->sdp);
    if (!remote_fingerprint) co_return tl::unexpected(remote_fingerprint.error());
    fingerprint = std::move(*remote_fingerprint);

    std::optional<WebRtcLink> cached;
    {
      auto sessions = co_await webrtc_sessions().lock();
      auto it = sessions->find(session_key(false, fingerprint));
      if (it != sessions->end()) {
        if (reusable(it->second, relay_only)) {
          cached = it->second;
          // Raised under the lock, so an abandoned close deciding now sees it.
          cached->handoff->pending_handoffs.fetch_add(1);
        } else {
          // The entry is left in place; the insert_or_assign at the end replaces it if this set-up
          // gets that far.
          LOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})",
                    it->second.relay_only, relay_only);
        }
      }
    }
    if (cached) {
      LOG_DEBUG(kLogTarget, "Start webrtc with cached peer");
      co_return HandoffGuard(std::move(*cached));
    }
  }

  PeerConnectionSettings settings =
      webrtc_peer_settings(endpoint, relay_only, configured_ice_servers());
  stack->set_congestion_control(webrtc_congestion_control_allowed());
  // Made before the peer connection so that its handlers can hold the sending ends; the link gets
  // the receiving ends.
  auto [candidates_tx, candidates_rx] = make_queue<std::string>();
  auto [ready_tx, ready_rx] = make_watch(ChannelState::pending());

  auto created = stack->create_peer_connection(settings);
  if (!created) co_return tl::unexpected(created.error());
  std::shared_ptr<PeerConnection> peer = std::move(*created);
  // Registered before a local description is set, because setting one starts candidate gathering.
  peer->on_ice_candidate(make_local_candidate_handler(std::move(candidates_tx)));

  std::shared_ptr<DataChannel> first_channel;
  if (offer_role) {
    // The channel has to exist before create_offer, or the offer would have no data section for
    // the other side to answer.
    auto channel = co_await peer->create_data_channel("bootstrap");
    if (!channel) co_return co_await close_then_fail<HandoffGuard>(peer, channel.error());
    (*channel)->on_open([ready = ready_tx]() { return on_bootstrap_open(ready); });
    first_channel = std::move(*channel);
  } else {
    first_channel = unopened_data_channel();
  }
  auto channel_slot = std::make_shared<AsyncLocked<std::shared_ptr<DataChannel>>>(first_channel);
  if (!offer_role) {
    peer->on_data_channel(make_remote_channel_handler(
        {.ready_tx = ready_tx,
         .channel_slot = channel_slot,
         .channel_accepted = std::make_shared<std::atomic<bool>>(false)}));
  }

  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  auto ever_connected = std::make_shared<std::atomic<bool>>(false);
  // The context takes peer as a weak pointer; a strong one would make the peer connection own
  // itself through its handler.
  peer->on_peer_connection_state_change(
      make_peer_state_handler({.channel_slot = channel_slot,
                               .ready_tx = ready_tx,
                               .peer = peer,
                               .disconnected = disconnected,
                               .ever_connected = ever_connected}));

  std::string local_endpoint;
  if (offer_role) {
    auto offer = co_await peer->create_offer();
    if (!offer) co_return co_await close_then_fail<HandoffGuard>(peer, offer.error());
    // Encoded before set_local_description, which takes the offer by move; the SDP text and its
    // size are saved for the same reason.
    auto encoded = encode_webrtc_endpoint(*offer, relay_only);
    if (!encoded) co_return co_await close_then_fail<HandoffGuard>(peer, encoded.error());
    local_endpoint = std::move(*encoded);
    const std::size_t sdp_size = offer->sdp.size();
    std::string offer_sdp = offer->sdp;
    if (auto set = co_await peer->set_local_description(std::move(*offer)); !set) {
      co_return co_await close_then_fail<HandoffGuard>(peer, set.error());
    }
    LOG_DEBUG(kLogTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", sdp_size,
              local_endpoint.size());
    auto local_fingerprint = sdp_fingerprint(offer_sdp);
    if (!local_fingerprint) {
      co_return co_await close_then_fail<HandoffGuard>(peer, local_fingerprint.error());
    }
    fingerprint = std::move(*local_fingerprint);
    LOG_DEBUG(kLogTarget, "Start webrtc with local key: {}", fingerprint);
  } else {
    auto remote = read_endpoint_description(remote_json);
    if (!remote) co_return co_await close_then_fail<HandoffGuard>(peer, remote.error());
    // Copied because the description is moved into set_remote_description, while the fingerprint
    // is read from this text at the end.
    const std::string remote_sdp = remote->sdp;
    if (auto set = co_await peer->set_remote_description(std::move(*remote)); !set) {
      co_return co_await close_then_fail<HandoffGuard>(peer, set.error());
    }
    auto answer = co_await peer->create_answer();
    if (!answer) co_return co_await close_then_fail<HandoffGuard>(peer, answer.error());
    auto encoded = encode_webrtc_endpoint(*answer, relay_only);
    if (!encoded) co_return co_await close_then_fail<HandoffGuard>(peer, encoded.error());
    local_endpoint = std::move(*encoded);
    if (auto set = co_await peer->set_local_description(std::move(*answer)); !set) {
      co_return co_await close_then_fail<HandoffGuard>(peer, set.error());
    }
    LOG_DEBUG(kLogTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes",
              remote_sdp.size(), local_endpoint.size());
    // Keyed by the remote fingerprint, not the answer's own, so that the first lookup finds this
    // session when the same offer is dialled again.
    auto remote_fingerprint = sdp_fingerprint(remote_sdp);
    if (!remote_fingerprint) {
      co_return co_await close_then_fail<HandoffGuard>(peer, remote_fingerprint.error());
    }
    fingerprint = std::move(*remote_fingerprint);
    LOG_DEBUG(kLogTarget, "Start webrtc with remote key: {}", fingerprint);
  }
  warn_if_over_budget(local_endpoint);

  // Started only once the descriptions are set, as the failing steps above close the peer
  // themselves. It runs on its own with the flag that the state handler sets on connecting, and
  // the empty completion handler drops an exception.
  asio::co_spawn(co_await asio::this_coro::executor,
                 never_connected_watchdog(watchdog_delay(), peer, ever_connected),
                 [](const std::exception_ptr&) {});

  WebRtcLink link = make_webrtc_link({.session_fingerprint = fingerprint,
                                      .peer = peer,
                                      .channel = first_channel,
                                      .ready_rx = std::move(ready_rx),
                                      .local_candidates = std::move(candidates_rx),
                                      .shared_text = std::move(local_endpoint),
                                      .disconnected = disconnected,
                                      .ever_connected = ever_connected,
                                      .timeout_ms = timeout_ms,
                                      .relay_only = relay_only});
  // The handlers registered above hold this slot; the link must share it.
  link.channel_slot = channel_slot;
  std::optional<WebRtcLink> result;
  bool lost_race = false;
  {
    auto sessions = co_await webrtc_sessions().lock();
    const std::string key = session_key(offer_role, fingerprint);
    auto it = sessions->find(key);
    // Looked up again because the map was unlocked during the awaits above. Two dials of one offer
    // can both miss the first time: the one that arrives here first stores its link, and the other
    // finds it reusable and takes it. An entry that is not reusable is overwritten.
    if (it != sessions->end() && reusable(it->second, relay_only)) {
      result = it->second;
      lost_race = true;
    } else {
      result = link;
      sessions->insert_or_assign(key, link);
    }
    result->handoff->pending_handoffs.fetch_add(1);
  }
  // Another set-up registered this session first; its link wins and ours closes.
  if (lost_race) spawn_peer_close(peer);
  co_return HandoffGuard(std::move(*result));
}

std::shared_ptr<WebRtcStack> webrtc_stack() {
  {
    // The lock covers just the override, so making the built-in stack does not block the other
    // users of hooks.
    std::lock_guard guard(hooks().mutex);
    if (hooks().stack_set) return hooks().stack;
  }
  auto builtin = builtin_webrtc_stack();
  if (!builtin) {
    static std::once_flag logged;
    std::call_once(logged, [&] {
      LOG_WARN(kLogTarget, "WebRTC stack unavailable: {}", builtin.error().text());
    });
    return nullptr;
  }
  return *builtin;
}

void SetWebRtcStackForTesting(std::shared_ptr<WebRtcStack> stack) {
  std::lock_guard guard(hooks().mutex);
  // Stays true from here on, even for a null stack, so webrtc_stack does not go back to the
  // built-in one.
  hooks().stack_set = true;
  hooks().stack = std::move(stack);
}

void SetWatchdogDelayForTesting(std::chrono::steady_clock::duration delay) {
  std::lock_guard guard(hooks().mutex);
  hooks().watchdog_delay = delay;
}

}  // namespace trov_common::webrtc
