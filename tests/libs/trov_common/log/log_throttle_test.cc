/*
 * Checks the throttle that lets one report through per interval and counts the occurrences in
 * between. Most tests pass log_throttle_tick() made-up instants, so no test has to wait. A tick
 * says whether to report and, if so, how many occurrences the report stands for, itself included.
 * throttled_message() turns that count into a suffix, and the last test follows the whole path
 * through LOG_WARN_THROTTLED and a capture.
 */
#include "libs/trov_common/src/log/log_throttle.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trov_common::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lies far from the clock's zero point, so that no step falls on or before it.
const Clock::time_point kStart = Clock::time_point{} + 1000h;

// Times count from kStart, not from the previous step, and may go backwards.
struct Step {
  Clock::duration at;  // since kStart
  bool report;
  std::uint64_t count;  // checked when report is true
};

struct ThrottleCase {
  const char* name;
  std::chrono::nanoseconds interval;
  std::vector<Step> steps;
};

class LogThrottleTest : public ::testing::TestWithParam<ThrottleCase> {};

// One throttle goes through all steps in order, so each result depends on the steps before it.
TEST_P(LogThrottleTest, ReportsAndCounts) {
  LogThrottle throttle(GetParam().interval);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    const LogThrottleTick tick = log_throttle_tick(throttle, kStart + s.at);
    EXPECT_EQ(tick.report, s.report) << "step " << i;
    if (s.report) {
      EXPECT_EQ(tick.count, s.count) << "step " << i;
    }
  }
}

// The report at 5 s counts the four held back and itself, giving 5. Reaching the interval exactly
// is enough: 5499999999 ns is one nanosecond short of 5500 ms, which reports. In the backwards
// case the tick at 3 s is counted but doesn't move the last report from 10 s, so 14 s is still too
// early and 15 s reports 3.
INSTANTIATE_TEST_SUITE_P(
    Throttle, LogThrottleTest,
    ::testing::Values(
        ThrottleCase{"FirstCallReportsAlone", 5s, {{0s, true, 1}}},
        ThrottleCase{"OneReportPerInterval",
                     5s,
                     {{0s, true, 1},
                      {1s, false, 0},
                      {2s, false, 0},
                      {3s, false, 0},
                      {4s, false, 0},
                      {5s, true, 5},
                      {6s, false, 0}}},
        ThrottleCase{"CountRestartsAfterReport", 5s, {{0s, true, 1}, {10min, true, 1}}},
        ThrottleCase{"SubSecondIntervalEqualityReports",
                     5500ms,
                     {{0s, true, 1}, {5499999999ns, false, 0}, {5500ms, true, 2}}},
        ThrottleCase{"ClockBeforeLastReportCountsAsNoTime",
                     5s,
                     {{10s, true, 1}, {3s, false, 0}, {14s, false, 0}, {15s, true, 3}}},
        ThrottleCase{"ZeroIntervalReportsEveryCall", 0s, {{0s, true, 1}, {0s, true, 1}}}),
    [](const auto& p) { return std::string(p.param.name); });

// The first tick of b reports although a is in the middle of its interval. At 5 s, a counts its
// ticks at 1 s, 2 s and 5 s.
TEST(LogThrottleTest, RecordsKeepSeparateCounts) {
  LogThrottle a(5s), b(5s);
  EXPECT_TRUE(log_throttle_tick(a, kStart).report);
  EXPECT_FALSE(log_throttle_tick(a, kStart + 1s).report);
  EXPECT_FALSE(log_throttle_tick(a, kStart + 2s).report);
  const LogThrottleTick first_b = log_throttle_tick(b, kStart + 3s);
  EXPECT_TRUE(first_b.report);
  EXPECT_EQ(first_b.count, 1u);
  EXPECT_EQ(log_throttle_tick(a, kStart + 5s).count, 3u);
  EXPECT_EQ(log_throttle_tick(b, kStart + 8s).count, 1u);
}

TEST(LogThrottleTest, NoOccurrenceIsLostAcrossThreads) {
  LogThrottle throttle(1h);
  constexpr int kThreads = 8;
  constexpr int kTicks = 20'000;
  std::atomic<int> reports{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTicks; ++i) {
        // All ticks carry the same instant, so after the first report no time passes and the
        // others must be counted silently, whichever thread comes first.
        if (log_throttle_tick(throttle, kStart + 1s).report) reports.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reports.load(), 1);
  const LogThrottleTick later = log_throttle_tick(throttle, kStart + 2h);
  EXPECT_TRUE(later.report);
  // 8 * 20000 = 160000 ticks less the one reported leaves 159999, and this tick makes it 160000
  // again.
  EXPECT_EQ(later.count, std::uint64_t{kThreads} * kTicks);  // all but the first, plus this one
}

struct MessageCase {
  std::uint64_t count;
  const char* expected;
};

class ThrottledMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ThrottledMessageTest, SiteConvention) {
  EXPECT_EQ(throttled_message("Refused peer", GetParam().count), GetParam().expected);
}

// Counts 0 and 1 add no suffix; the largest 64-bit value must print in full.
INSTANTIATE_TEST_SUITE_P(
    Throttle, ThrottledMessageTest,
    ::testing::Values(MessageCase{0, "Refused peer"}, MessageCase{1, "Refused peer"},
                      MessageCase{2, "Refused peer (x2)"},
                      MessageCase{18446744073709551615u, "Refused peer (x18446744073709551615)"}));

TEST(LogThrottleTest, MacroTicksBeforeTheLevelFilterAndAddsTheCount) {
  LogThrottle throttle(1min);
  // Nothing is installed and nothing captures: the records are filtered out, yet counted.
  ASSERT_FALSE(enabled(Level::Warn, "corvend_remote::ipc::ipc_auth"));
  // Uses up the report of this interval even though its record is dropped, so the next call is
  // held back and stays in the count until the final tick.
  LOG_WARN_THROTTLED(throttle, "corvend_remote::ipc::ipc_auth", "Refused {}", 1);  // reports
  LOG_WARN_THROTTLED(throttle, "corvend_remote::ipc::ipc_auth", "Refused {}", 2);

  // Pretend the last report was long ago, so the next site call reports.
  LogThrottle primed(1min);
  (void)log_throttle_tick(primed, Clock::now() - 2h);
  (void)log_throttle_tick(primed, Clock::now() - 2h);
  CaptureForTesting capture;
  LOG_WARN_THROTTLED(primed, "corvend_remote::ipc::ipc_auth", "Refused uid {}", 501);
  LOG_WARN_THROTTLED(primed, "corvend_remote::ipc::ipc_auth", "Refused uid {}", 502);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].message, "Refused uid 501 (x2)");
  EXPECT_EQ(capture.entries()[0].level, Level::Warn);
  EXPECT_EQ(capture.entries()[0].file, "tests/libs/trov_common/log/log_throttle_test.cc");

  // An instant two hours ahead is past the one-minute interval, so the pending count comes out
  // without waiting.
  const LogThrottleTick tick = log_throttle_tick(throttle, Clock::now() + 2h);
  EXPECT_EQ(tick.count, 2u);  // the filtered-out second call, and this one
}

}  // namespace
}  // namespace trov_common::log
