#pragma once

// Per-call-site rate limit for warnings that can fire in bursts: the first occurrence is
// reported at once, then at most one per interval, with the number of occurrences it stands
// for. Each site owns one static LogThrottle; any thread may tick it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "libs/trov_common/src/log/log.h"

namespace trov_common::log {

struct LogThrottleTick {
  bool report;
  std::uint64_t count;  // occurrences since the last report, this one included
};

class LogThrottle {
 public:
  // Constant-initialised, so a function-local or namespace static needs no start-up order.
  constexpr explicit LogThrottle(std::chrono::nanoseconds interval) noexcept
      : interval_(interval) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

 private:
  friend LogThrottleTick log_throttle_tick(LogThrottle& throttle,
                                           std::chrono::steady_clock::time_point now) noexcept;

  std::mutex lock_;
  std::uint64_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  const std::chrono::nanoseconds interval_;
};

// Counts one occurrence at `now`; reports when there was no report yet or at least the
// interval has passed since the last one, and then starts the count again.
LogThrottleTick log_throttle_tick(LogThrottle& throttle,
                                  std::chrono::steady_clock::time_point now) noexcept;
// The same at the steady clock's current time.
LogThrottleTick log_throttle_tick(LogThrottle& throttle) noexcept;

// The site's line for a report: `message`, plus " (x<count>)" when count is 2 or more.
std::string throttled_message(std::string message, std::uint64_t count);

// Ticks first, then formats and logs the reported line; occurrences count even when the
// level is filtered out.
template <class... Args>
void write_throttled(LogThrottle& throttle, Level level, std::string_view target, const char* file,
                     std::uint32_t line, fmt::format_string<Args...> format,
                     Args&&... args) noexcept {
  const LogThrottleTick tick = log_throttle_tick(throttle);
  if (!tick.report || !enabled(level, target)) return;
  try {
    write(level, target, file, line, "{}",
          throttled_message(fmt::format(format, std::forward<Args>(args)...), tick.count));
  } catch (...) {
    // Out of memory while formatting: the record is lost, the caller goes on.
  }
}

}  // namespace trov_common::log

#define LOG_THROTTLED(throttle, level, target, ...) \
  ::trov_common::log::write_throttled(throttle, level, target, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN_THROTTLED(throttle, target, ...) \
  LOG_THROTTLED(throttle, ::trov_common::log::Level::Warn, target, __VA_ARGS__)
