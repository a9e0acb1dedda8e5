#include "libs/trov_common/src/webrtc/dial.h"

#include <mutex>
#include <utility>

namespace trov_common::webrtc {
namespace {

std::mutex& dialer_mutex() {
  static std::mutex mutex;
  return mutex;
}
WebRtcDialer& test_dialer() {
  static WebRtcDialer dialer;
  return dialer;
}

}  // namespace

boost::asio::awaitable<Result<WebRtcLink>> dial_webrtc_link(std::string endpoint,
                                                            std::uint64_t timeout_ms,
                                                            bool relay_only) {
  WebRtcDialer dialer;
  {
    std::lock_guard guard(dialer_mutex());
    dialer = test_dialer();
  }
  if (dialer) co_return co_await dialer(std::move(endpoint), timeout_ms, relay_only);
  co_return fail("WebRTC transport is not built");
}

void SetWebRtcDialerForTesting(WebRtcDialer dialer) {
  std::lock_guard guard(dialer_mutex());
  test_dialer() = std::move(dialer);
}

}  // namespace trov_common::webrtc
