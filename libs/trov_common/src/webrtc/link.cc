/*
 * Carries whole messages over a peer connection's data channel, cutting them into fragments on
 * send and joining them on receive. Both directions wait until the readiness watch reports the
 * channel open, then use one detached channel that the first of them to need it creates. A
 * one-permit gate keeps the fragments of two sends apart, and the lock on the receive state does
 * the same for receivers. Where a failure may leave a message half done, a background close of the
 * peer connection is started.
 */
#include "libs/trov_common/src/webrtc/link.h"

#include <chrono>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/lifecycle.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using bytes_codec::Bytes;
using NextResult = std::optional<Result<Bytes>>;

constexpr char kLogTarget[] = "trov_common::webrtc";

// now + `ms`, or none when that lies beyond what the clock can hold (no limit then).
std::optional<Clock::time_point> deadline_after(std::uint64_t ms) {
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Checked before the addition, which could otherwise overflow; it also keeps the cast to a
  // signed value in range. A limit of 1000 gives a point one second from now, while the largest
  // 64-bit value gives none.
  if (ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Runs `task` until `deadline`; none, with the task cancelled, when the deadline came first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task,
                                         std::optional<Clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!deadline) co_return co_await std::move(task);
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  // The first side to finish cancels the other: index 0 is the task, index 1 the timer. A Result
  // holding an error still counts as a finished task, so it is returned as the outcome and not
  // taken for a timeout.
  auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// Wraps the error in a filled optional, since an empty one tells the caller that the stream ended.
NextResult next_failure(std::string text) { return NextResult(fail(std::move(text))); }

}  // namespace

// The two connection flags are adopted when the parts bring them, so other holders of those
// pointers see the same values; a null one is replaced by a new flag set to false.
WebRtcLink make_webrtc_link(LinkParts parts) {
  return WebRtcLink{
      .session_fingerprint = std::move(parts.session_fingerprint),
      .peer = std::move(parts.peer),
      .channel_slot =
          std::make_shared<AsyncLocked<std::shared_ptr<DataChannel>>>(std::move(parts.channel)),
      .ready_rx = std::move(parts.ready_rx),
      .local_candidates = std::make_shared<AsyncLocked<QueueReceiver<std::string>>>(
          std::move(parts.local_candidates)),
      .detached_channel = std::make_shared<AsyncLocked<std::shared_ptr<DetachedDataChannel>>>(),
      .send_gate = std::make_shared<AsyncSemaphore>(1),
      .recv_state = std::make_shared<AsyncLocked<RecvState>>(),
      .keyed = std::make_shared<std::atomic<bool>>(false),
      .handoff = std::make_shared<HandoffState>(),
      .shared_text = std::make_shared<const std::string>(std::move(parts.shared_text)),
      .bytes_received = std::make_shared<std::atomic<std::uint64_t>>(0),
      .disconnected = parts.disconnected ? std::move(parts.disconnected)
                                         : std::make_shared<std::atomic<bool>>(false),
      .ever_connected = parts.ever_connected ? std::move(parts.ever_connected)
                                             : std::make_shared<std::atomic<bool>>(false),
      .max_frame = std::make_shared<std::atomic<std::size_t>>(MAX_FRAME_SIZE),
      .timeout_ms = parts.timeout_ms,
      .relay_only = parts.relay_only,
  };
}

void mark_webrtc_link_keyed(const WebRtcLink& link) noexcept {
  // A thread that reads true with acquire ordering also sees what this thread wrote before the
  // store.
  link.keyed->store(true, std::memory_order_release);
}

asio::awaitable<Status> wait_channel_ready(WebRtcLink& link) {
  while (true) {
    // The state is read before any wait, so a channel that is already open returns at once. The
    // loop reads it again after each change, because a change need not lead to Open.
    const ChannelState state = link.ready_rx.borrow_and_update();
    if (state.kind == ChannelState::Kind::Open) co_return Status{};
    if (state.kind == ChannelState::Kind::Closed) {
      co_return fail(fmt::format("WebRTC connection closed: {}", state.reason));
    }
    if (auto changed = co_await link.ready_rx.changed(); !changed) co_return changed;
  }
}

asio::awaitable<Result<std::shared_ptr<DetachedDataChannel>>> take_data_channel(WebRtcLink& link) {
  {
    auto held = co_await link.detached_channel->lock();
    if (*held) co_return *held;
  }
  std::shared_ptr<DataChannel> channel;
  {
    auto slot = co_await link.channel_slot->lock();
    channel = *slot;
  }
  // No lock of the link is held during the detach, so two tasks can both get this far; the second
  // look under the lock below settles whose channel is kept.
  auto detached = co_await channel->detach();
  if (!detached) co_return tl::unexpected(detached.error());
  auto held = co_await link.detached_channel->lock();
  // Another task may have detached meanwhile; every caller then uses the first.
  if (!*held) *held = std::move(*detached);
  co_return *held;
}

asio::awaitable<Status> write_fragments(WebRtcLink& link, std::span<const std::uint8_t> payload,
                                        bool& partial_sent) {
  partial_sent = false;
  // Refused before any wait or write, so partial_sent stays false.
  if (payload.size() > MAX_FRAME_SIZE) co_return fail("Overflow");
  if (auto ready = co_await wait_channel_ready(link); !ready) co_return ready;
  auto channel = co_await take_data_channel(link);
  if (!channel) co_return tl::unexpected(channel.error());
  std::size_t offset = 0;
  bool wrote = false;
  while (true) {
    std::vector<std::uint8_t> message = build_fragment(payload, offset);
    // Read before the message is moved into the write. The first byte marks the final piece, which
    // ends the loop.
    const bool last = message[0] == FRAG_END;
    if (auto written = co_await (*channel)->write(std::move(message)); !written) {
      // Reports earlier completed writes: if the third piece fails the result is true, if the
      // first fails it is false.
      partial_sent = wrote;
      co_return written;
    }
    wrote = true;
    if (last) co_return Status{};
    offset += FRAGMENT_PAYLOAD_MAX;
  }
}

// Each phase gets a fresh deadline, so with a limit of 5000 ms a send may take almost 15 seconds
// in all. With a limit of 0 the separate readiness phase is skipped, as write_fragments waits for
// the channel itself.
asio::awaitable<Status> webrtc_link_send(WebRtcLink& link, std::span<const std::uint8_t> payload) {
  const std::uint64_t limit = link.timeout_ms;
  if (limit > 0) {
    // Waiting here, ahead of the gate, keeps a send on an unopened channel from holding the
    // permit.
    auto ready = co_await within(wait_channel_ready(link), deadline_after(limit));
    if (!ready) co_return fail("WebRTC connect timeout");
    if (!*ready) co_return *ready;
  }
  std::optional<Result<AsyncSemaphore::Permit>> permit;
  if (limit > 0) {
    permit = co_await within(link.send_gate->acquire(), deadline_after(limit));
    if (!permit) co_return fail("WebRTC send gate timeout");
  } else {
    permit = co_await link.send_gate->acquire();
  }
  if (!*permit) {
    co_return fail(fmt::format("WebRTC send gate closed: {}", permit->error().text()));
  }
  bool partial_sent = false;
  std::optional<Status> written;
  if (limit > 0) {
    written = co_await within(write_fragments(link, payload, partial_sent), deadline_after(limit));
  } else {
    written = co_await write_fragments(link, payload, partial_sent);
  }
  // Empty only when the deadline won. The cancelled write reports no result, so partial_sent is
  // not consulted here.
  if (!written) {
    // Part of the message may be out: later sends wait at the gate until the peer is closed.
    spawn_gated_peer_close(link.peer, std::move(**permit));
    co_return fail("WebRTC send timeout");
  }
  // After an error with no piece written the stream is still whole, so the permit is simply given
  // back on return and the next send may go ahead.
  if (!*written && partial_sent) spawn_gated_peer_close(link.peer, std::move(**permit));
  co_return *written;
}

asio::awaitable<NextResult> webrtc_link_next(WebRtcLink& link) {
  if (auto ready = co_await wait_channel_ready(link); !ready) {
    spawn_peer_close(link.peer);
    co_return next_failure(ready.error().text());
  }
  auto channel = co_await take_data_channel(link);
  if (!channel) {
    spawn_peer_close(link.peer);
    co_return next_failure(channel.error().text());
  }
  // Held across the whole loop, so two receivers cannot each take fragments of the same message.
  auto state = co_await link.recv_state->lock();
  while (true) {
    const std::span<std::uint8_t> window = read_window(*state);
    auto read = co_await (*channel)->read(window);
    if (!read || *read > window.size()) {
      // Drops the pieces gathered so far, so a later call cannot join them to new data.
      state->pending.clear();
      spawn_peer_close(link.peer);
      co_return next_failure(
          fmt::format("data channel read error: {}",
                      read ? "message larger than the read window" : read.error().text()));
    }
    const std::size_t n = *read;
    // A read of zero bytes is treated as the end of the stream, reported as none and not as an
    // error.
    if (n == 0) {
      LOG_DEBUG(kLogTarget, "WebRTC data channel ended (reset or empty message)");
      state->pending.clear();
      spawn_peer_close(link.peer);
      co_return std::nullopt;
    }
    state->read_buf.commit(n);
    // Counts fragments as read, marker byte included, so the total exceeds the payload bytes
    // delivered.
    link.bytes_received->fetch_add(n);
    // Three outcomes: an error, a complete message, or an empty value that sends the loop back for
    // the next fragment. The limit is loaded for each fragment, so a change applies even in the
    // middle of a message.
    auto taken = take_fragment(*state, n, link.max_frame->load());
    if (!taken) {
      spawn_peer_close(link.peer);
      co_return next_failure(taken.error().text());
    }
    if (*taken) co_return NextResult(std::move(**taken));
  }
}

}  // namespace trov_common::webrtc
