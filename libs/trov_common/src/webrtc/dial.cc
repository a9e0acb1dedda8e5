/*
 * Obtains a WebRTC link either from an installed dialer or by running the set-up as a separate
 * coroutine on the I/O runtime. The two sides share only a one-shot use of a queue: the task sends
 * one result, and the awaiting caller receives it on its own executor. Failures of either kind
 * come back as error results with a message.
 */
#include "libs/trov_common/src/webrtc/dial.h"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>

#include "libs/trov_common/src/webrtc/io_runtime.h"
#include "libs/trov_common/src/webrtc/lifecycle.h"
#include "libs/trov_common/src/webrtc/session.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;

// Guards the dialer below; both are function-local statics, built on first use.
std::mutex& dialer_mutex() {
  static std::mutex mutex;
  return mutex;
}
WebRtcDialer& test_dialer() {
  static WebRtcDialer dialer;
  return dialer;
}

// Runs the set-up and hands its result to the dial. When the dial is gone the result is
// dropped here, and an untaken guard closes its abandoned peer connection.
asio::awaitable<void> setup_task(std::shared_ptr<WebRtcStack> stack, std::string endpoint,
                                 std::uint64_t timeout_ms, bool relay_only,
                                 QueueSender<Result<HandoffGuard>> out) {
  Result<HandoffGuard> result = fail("WebRTC setup task failed: unknown failure");
  try {
    result =
        co_await setup_webrtc_link(std::move(stack), std::move(endpoint), timeout_ms, relay_only);
  } catch (const std::exception& e) {
    result = fail(fmt::format("WebRTC setup task failed: {}", e.what()));
  }
  // Returns false when the receiver is gone; the result then dies with the queue call.
  out.send(std::move(result));
}

}  // namespace

boost::asio::awaitable<Result<WebRtcLink>> dial_webrtc_link(std::string endpoint,
                                                            std::uint64_t timeout_ms,
                                                            bool relay_only) {
  WebRtcDialer dialer;
  {
    // The dialer is copied out so that the mutex is not held across the co_await, and a later
    // replacement leaves this dial's copy alone.
    std::lock_guard guard(dialer_mutex());
    dialer = test_dialer();
  }
  if (dialer) co_return co_await dialer(std::move(endpoint), timeout_ms, relay_only);

  auto runtime = webrtc_io_runtime();
  if (!runtime) co_return fail("WebRTC I/O runtime unavailable");
  std::shared_ptr<WebRtcStack> stack = webrtc_stack();
  if (!stack) co_return fail("WebRTC transport is not built");

  // The task owns the only sender. If its frame is destroyed before sending, the queue closes and
  // recv() yields none instead of waiting forever.
  auto [tx, rx] = make_queue<Result<HandoffGuard>>();
  asio::co_spawn(
      *runtime,
      setup_task(std::move(stack), std::move(endpoint), timeout_ms, relay_only, std::move(tx)),
      [](const std::exception_ptr&) {});
  std::optional<Result<HandoffGuard>> result = co_await rx.recv();
  if (!result) co_return fail("WebRTC setup task failed: the task was cancelled");
  // The outer optional tells whether the task answered, the inner result whether set-up succeeded.
  if (!*result) co_return tl::unexpected(std::move(result->error()));
  co_return deliver_handoff(std::move(**result));
}

void SetWebRtcDialerForTesting(WebRtcDialer dialer) {
  std::lock_guard guard(dialer_mutex());
  test_dialer() = std::move(dialer);
}

}  // namespace trov_common::webrtc
