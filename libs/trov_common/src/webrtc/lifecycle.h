#pragma once

// Background closes of a link's peer connection and the hand-over of a new link from its
// set-up to its caller. Every task here runs on the "webrtc-io" runtime, unwatched; when that
// runtime could not be built, nothing is started (the gated close gives its permit back at
// once).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/webrtc/async_primitives.h"
#include "libs/trov_common/src/webrtc/link.h"
#include "libs/trov_common/src/webrtc/stack.h"

namespace trov_common::webrtc {

inline constexpr std::chrono::seconds WATCHDOG_DELAY{30};

// Map key hashing seeded at random per process, so outside texts cannot force collisions.
struct SessionKeyHash {
  std::size_t operator()(const std::string& key) const noexcept;
};
using SessionMap = std::unordered_map<std::string, WebRtcLink, SessionKeyHash>;

// WEBRTC_SESSIONS: the process-wide session map, created on first use.
AsyncLocked<SessionMap>& webrtc_sessions();

// Closes the peer connection and waits for the close; a failure is logged at debug level.
boost::asio::awaitable<void> peer_close_task(std::shared_ptr<PeerConnection> peer);

// Starts peer_close_task on the runtime; returns at once.
void spawn_peer_close(const std::shared_ptr<PeerConnection>& peer);

// Starts the close on the runtime and gives `permit` back once it ended; returns at once.
void spawn_gated_peer_close(const std::shared_ptr<PeerConnection>& peer,
                            AsyncSemaphore::Permit permit);

// After `delay`, closes a peer connection that never reported connected and still exists.
boost::asio::awaitable<void> never_connected_watchdog(
    std::chrono::steady_clock::duration delay, std::weak_ptr<PeerConnection> peer,
    std::shared_ptr<std::atomic<bool>> ever_connected);

// Starts the watchdog on the runtime; returns at once.
void spawn_never_connected_watchdog(std::chrono::steady_clock::duration delay,
                                    std::weak_ptr<PeerConnection> peer,
                                    std::shared_ptr<std::atomic<bool>> ever_connected);

// Closes a link whose set-up result reached no caller, unless a set-up handed it out again.
boost::asio::awaitable<void> abandoned_peer_close_task(WebRtcLink link);

class HandoffGuard;
// What dropping a guard does: an untaken link whose last guard this was, and that no caller
// got, is closed in the background.
void drop_webrtc_link(HandoffGuard& guard) noexcept;

// The set-up's result: one link on its way to the caller. Dropping it untaken runs
// drop_webrtc_link, whose work is only spawned.
class HandoffGuard {
 public:
  HandoffGuard() = default;
  explicit HandoffGuard(WebRtcLink link) : link_(std::move(link)) {}
  HandoffGuard(HandoffGuard&& other) noexcept : link_(std::exchange(other.link_, std::nullopt)) {}
  HandoffGuard& operator=(HandoffGuard&& other) noexcept {
    if (this != &other) {
      drop_webrtc_link(*this);
      link_ = std::exchange(other.link_, std::nullopt);
    }
    return *this;
  }
  HandoffGuard(const HandoffGuard&) = delete;
  HandoffGuard& operator=(const HandoffGuard&) = delete;
  ~HandoffGuard() { drop_webrtc_link(*this); }

  // The link, leaving the guard empty.
  std::optional<WebRtcLink> take() { return std::exchange(link_, std::nullopt); }
  bool empty() const noexcept { return !link_.has_value(); }

 private:
  std::optional<WebRtcLink> link_;
};

// What the dial does with a guard: takes the link, marks it delivered, then lowers
// pending_handoffs; fails with "WebRTC setup handoff was empty" for an empty guard.
Result<WebRtcLink> deliver_handoff(HandoffGuard guard);

}  // namespace trov_common::webrtc
