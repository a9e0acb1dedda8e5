/*
 * Writes a log line at once, or first asks a throttle whether one is due. Every site has its own
 * throttle, so a burst at one does not silence another. The throttles are shared by the whole
 * process and take their time from a clock that tests can replace.
 */
#include "src/common/api_request/api_log.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "libs/trov_common/src/log/log_throttle.h"
#include "src/common/api_request/api_request.h"

namespace corvend_remote::common {
namespace {

constexpr char kTarget[] = "corvend_remote::common";
using trov_common::log::LogThrottle;

constexpr auto kThrottleInterval = std::chrono::seconds(600);
LogThrottle fallback_throttle(kThrottleInterval);
LogThrottle fallback_failed_throttle(kThrottleInterval);
LogThrottle tunnel_debug_throttle(kThrottleInterval);

struct ThrottleClock {
  std::mutex lock;
  std::function<std::chrono::steady_clock::time_point()> now;
};

ThrottleClock& throttle_clock() {
  // Never deleted, so the lock and the function stay usable while static objects are destroyed at
  // exit.
  static ThrottleClock* const clock = new ThrottleClock();
  return *clock;
}

std::chrono::steady_clock::time_point throttle_now() {
  ThrottleClock& clock = throttle_clock();
  // A replaced clock runs under this lock, which is not recursive, so it must not log a throttled
  // line or set the clock.
  std::lock_guard lock(clock.lock);
  return clock.now ? clock.now() : std::chrono::steady_clock::now();
}

LogThrottle& throttle_of(ApiLogSite site) {
  switch (site) {
    case ApiLogSite::kFallback:
      return fallback_throttle;
    case ApiLogSite::kFallbackFailed:
      return fallback_failed_throttle;
    case ApiLogSite::kTunnelDebug:
      break;
  }
  return tunnel_debug_throttle;
}

}  // namespace

void SetApiThrottleClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
  ThrottleClock& c = throttle_clock();
  std::lock_guard lock(c.lock);
  c.now = std::move(clock);
}

void log_api_line(ApiLogSite site, bool throttled, trov_common::log::Level level,
                  std::string message) {
  if (throttled) {
    const auto tick = trov_common::log::log_throttle_tick(throttle_of(site), throttle_now());
    // The caller has already built the message, so a suppressed line still costs its formatting.
    if (!tick.report) return;
    message = trov_common::log::throttled_message(std::move(message), tick.count);
  }
  TROV_LOG(level, kTarget, "{}", message);
}

}  // namespace corvend_remote::common
