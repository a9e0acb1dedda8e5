/*
 * Bridges blocking test code and the coroutines of the WebRTC code, and builds a link from fake
 * parts. run drives a coroutine on the calling thread through the caller's own io_context, while
 * run_on_runtime hands it to the shared runtime and waits on a future. Both return the coroutine's
 * value, rethrow its exception, and give up with a runtime_error after 10 seconds. FakeLink gives
 * a test a link without going through a set-up.
 */
#pragma once

// Links over the in-memory stack, and running coroutines to their end in tests.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/webrtc/fake_stack.h"
#include "libs/trov_common/src/webrtc/io_runtime.h"
#include "libs/trov_common/src/webrtc/link.h"

namespace trov_common::webrtc::testing {

// Runs `task` on `io` until it ends; a fault that leaves it waiting fails after 10 seconds.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // Stays empty until the task has produced a value, so T needs no default constructor and an
  // empty result after io.run() means the task never ended.
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::steady_timer watchdog(io, std::chrono::seconds(10));
  watchdog.async_wait([&](const boost::system::error_code& ec) {
    // Cancelling the timer also completes this wait, but with an error code set, so only a real
    // expiry stops the context.
    if (!ec) io.stop();
  });
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(task));
        watchdog.cancel();
      },
      [&](std::exception_ptr e) {
        failure = e;
        // Needed when the task throws, because the cancel inside the coroutine is then skipped and
        // io.run() would stay busy until the timer expired.
        watchdog.cancel();
      });
  // Clears the stopped state left by an earlier run on the same context; without it io.run() would
  // return at once.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("still waiting after 10 seconds");
  return std::move(*out);
}

// Runs `task` on the "webrtc-io" runtime and blocks until it ends (at most 10 seconds).
template <class T>
T run_on_runtime(boost::asio::awaitable<T> task) {
  auto runtime = webrtc_io_runtime();
  if (!runtime) throw std::runtime_error("no webrtc-io runtime");
  auto done = boost::asio::co_spawn(*runtime, std::move(task), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("still waiting after 10 seconds");
  }
  return done.get();
}

// A link over fake parts; the test holds the readiness sender.
struct FakeLink {
  std::shared_ptr<FakePeerConnection> peer = std::make_shared<FakePeerConnection>();
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>("bootstrap");
  std::optional<WatchSender<ChannelState>> ready_tx;
  std::optional<WebRtcLink> link;

  explicit FakeLink(std::uint64_t timeout_ms = 0, bool open_now = true) {
    auto [tx, rx] = make_watch(ChannelState::pending());
    // The sending end is not kept, so it ends with the constructor and no candidates can arrive
    // later.
    auto [candidates_tx, candidates_rx] = make_queue<std::string>();
    ready_tx.emplace(std::move(tx));
    link = make_webrtc_link({.session_fingerprint = "sha-256 00:11",
                             .peer = peer,
                             .channel = channel,
                             .ready_rx = std::move(rx),
                             .local_candidates = std::move(candidates_rx),
                             .shared_text = "webrtc://",
                             .disconnected = nullptr,
                             .ever_connected = nullptr,
                             .timeout_ms = timeout_ms,
                             .relay_only = false});
    if (open_now) open();
  }
  void open() {
    channel->open();
    ready_tx->send(ChannelState::open());
  }
  FakeDetachedChannel& detached() { return *channel->detached(); }
};

}  // namespace trov_common::webrtc::testing
