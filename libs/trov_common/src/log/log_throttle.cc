/*
 * Decides under the throttle's lock whether an occurrence is reported, and counts those held back
 * so that the next report can include them.
 */
#include "libs/trov_common/src/log/log_throttle.h"

#include <fmt/format.h>

namespace trov_common::log {

LogThrottleTick log_throttle_tick(LogThrottle& throttle,
                                  std::chrono::steady_clock::time_point now) noexcept {
  std::lock_guard guard(throttle.lock_);
  ++throttle.count_;
  bool report = !throttle.last_report_.has_value();
  if (!report) {
    // Threads may read the clock before they get the lock, so an older time counts as zero
    // elapsed.
    const auto elapsed = now > *throttle.last_report_ ? now - *throttle.last_report_
                                                      : std::chrono::steady_clock::duration{0};
    report = elapsed >= throttle.interval_;
  }
  if (!report) return LogThrottleTick{false, throttle.count_};
  throttle.last_report_ = now;
  // With a 10-second interval, ticks at 0, 3 and 11 seconds report 1, nothing, then 2.
  const std::uint64_t count = throttle.count_;
  throttle.count_ = 0;
  return LogThrottleTick{true, count};
}

LogThrottleTick log_throttle_tick(LogThrottle& throttle) noexcept {
  return log_throttle_tick(throttle, std::chrono::steady_clock::now());
}

std::string throttled_message(std::string message, std::uint64_t count) {
  if (count >= 2) message += fmt::format(" (x{})", count);
  return message;
}

}  // namespace trov_common::log
