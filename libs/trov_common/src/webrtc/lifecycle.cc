#include "libs/trov_common/src/webrtc/lifecycle.h"

#include <sodium.h>

#include <array>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/io_runtime.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;

constexpr char kLogTarget[] = "trov_common::webrtc";

// Starts `task` on the runtime, nobody waiting for it; false when the runtime is missing.
bool spawn_on_runtime(asio::awaitable<void> task) noexcept {
  try {
    auto executor = webrtc_io_runtime();
    if (!executor) return false;
    // A task that throws (cancellation at shutdown, memory) ends there; no one awaits it.
    asio::co_spawn(*executor, std::move(task), [](const std::exception_ptr&) {});
    return true;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> gated_close_task(std::shared_ptr<PeerConnection> peer,
                                       AsyncSemaphore::Permit permit) {
  co_await peer_close_task(std::move(peer));
  permit.release();
}

}  // namespace

std::size_t SessionKeyHash::operator()(const std::string& key) const noexcept {
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> seed = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
    if (sodium_init() < 0) return bytes;
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
  }();
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   seed.data());
  std::size_t value = 0;
  for (const unsigned char byte : out) value = value << 8U | byte;
  return value;
}

AsyncLocked<SessionMap>& webrtc_sessions() {
  // Never destroyed: runtime tasks may still use it while the process exits.
  static auto* sessions = new AsyncLocked<SessionMap>();
  return *sessions;
}

asio::awaitable<void> peer_close_task(std::shared_ptr<PeerConnection> peer) {
  auto closed = co_await peer->close();
  if (!closed) LOG_DEBUG(kLogTarget, "WebRTC close failed: {}", closed.error().text());
}

void spawn_peer_close(const std::shared_ptr<PeerConnection>& peer) {
  spawn_on_runtime(peer_close_task(peer));
}

void spawn_gated_peer_close(const std::shared_ptr<PeerConnection>& peer,
                            AsyncSemaphore::Permit permit) {
  // Without the runtime the permit goes back at once, when this function returns.
  if (!webrtc_io_runtime()) return;
  spawn_on_runtime(gated_close_task(peer, std::move(permit)));
}

asio::awaitable<void> never_connected_watchdog(std::chrono::steady_clock::duration delay,
                                               std::weak_ptr<PeerConnection> peer,
                                               std::shared_ptr<std::atomic<bool>> ever_connected) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (ever_connected->load()) co_return;
  auto strong = peer.lock();
  if (!strong) co_return;
  LOG_DEBUG(kLogTarget, "WebRTC session never connected; closing it");
  (void)co_await strong->close();
}

void spawn_never_connected_watchdog(std::chrono::steady_clock::duration delay,
                                    std::weak_ptr<PeerConnection> peer,
                                    std::shared_ptr<std::atomic<bool>> ever_connected) {
  spawn_on_runtime(never_connected_watchdog(delay, std::move(peer), std::move(ever_connected)));
}

asio::awaitable<void> abandoned_peer_close_task(WebRtcLink link) {
  {
    // Decided under the session map's lock, which a set-up's cache lookup also holds, so a
    // link is either handed out again or abandoned, never both.
    auto sessions = co_await webrtc_sessions().lock();
    if (link.handoff->pending_handoffs.load() > 0 || link.handoff->delivered.load()) co_return;
    link.handoff->abandoned.store(true);
  }
  auto closed = co_await link.peer->close();
  if (!closed) {
    LOG_DEBUG(kLogTarget, "WebRTC close of an abandoned peer failed: {}", closed.error().text());
  }
}

void drop_webrtc_link(HandoffGuard& guard) noexcept {
  try {
    std::optional<WebRtcLink> link = guard.take();
    if (!link) return;
    const std::size_t before = link->handoff->pending_handoffs.fetch_sub(1);
    if (before != 1 || link->handoff->delivered.load()) return;
    spawn_on_runtime(abandoned_peer_close_task(std::move(*link)));
  } catch (...) {
    // Out of memory while copying: the link is dropped without its close.
  }
}

Result<WebRtcLink> deliver_handoff(HandoffGuard guard) {
  std::optional<WebRtcLink> link = guard.take();
  if (!link) return fail("WebRTC setup handoff was empty");
  // delivered first: an abandoned close that sees the count fall must also see this.
  link->handoff->delivered.store(true);
  link->handoff->pending_handoffs.fetch_sub(1);
  return std::move(*link);
}

}  // namespace trov_common::webrtc
