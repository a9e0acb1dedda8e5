/*
 * Checks deadline arithmetic, the time limit put on a coroutine, and sleeping for a number of
 * seconds given as a float. Coroutines run on an io_context driven by the test's own thread. Where
 * timing must be exact, a hand-moved clock replaces the real one: the test sets it, spawns the
 * task, runs the context briefly, advances the clock, then restarts and runs the context again.
 * Other tests use a ready, pending or short operation under extreme limits.
 */
#include "libs/trov_common/src/lib/timing.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace trov_common::lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock the test moves by hand; timers on it poll every millisecond of real time.
struct TestClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<TestClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return time_point(duration(ticks.load())); }
  static void set(time_point t) { ticks.store(t.time_since_epoch().count()); }
  static void advance(duration d) { ticks.fetch_add(d.count()); }
  // Shared by every test in the process, so a test that runs timers on this clock calls set()
  // first; one of them leaves it near the end of its range.
  static inline std::atomic<rep> ticks{0};
};

// Tells asio how long to really block before looking at the clock again. Without the 1 ms cap, a
// timer 500 ms away would sleep that long in real time and miss an advance() made meanwhile.
struct TestWaitTraits {
  static TestClock::duration to_wait_duration(const TestClock::duration& d) {
    return std::min<TestClock::duration>(d, 1ms);
  }
  static TestClock::duration to_wait_duration(const TestClock::time_point& t) {
    return to_wait_duration(t - TestClock::now());
  }
};

// Runs the task until the context has no work left. An empty result means that the task never
// completed.
template <class T>
std::optional<T> run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    // Thrown from the completion handler, the exception leaves through io.run() and reaches the
    // calling test.
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  // A context that ran out of work stays stopped, and run() would return at once; this allows
  // several calls on one context.
  io.restart();
  io.run();
  return out;
}

TEST(DeadlineAfter, MeansNoLimitWhereTheClockEnds) {
  using TP = TestClock::time_point;
  const TP last = TP::max();
  EXPECT_EQ(deadline_after<TestClock>(last - 1ms, 1), last);
  EXPECT_EQ(deadline_after<TestClock>(last - 1ms, 2), std::nullopt);
  EXPECT_EQ(deadline_after<TestClock>(last, 0), last);
  EXPECT_EQ(deadline_after<TestClock>(TP::min(), std::numeric_limits<std::uint64_t>::max()),
            std::nullopt);
  // 9223372036854 ms, rounded down. The 775807 ns left over are less than a millisecond, so one
  // more millisecond passes the end of the clock.
  const std::uint64_t largest_from_zero = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  EXPECT_EQ(deadline_after<TestClock>(TP{}, largest_from_zero),
            TP(std::chrono::milliseconds(largest_from_zero)));
  EXPECT_EQ(deadline_after<TestClock>(TP{}, largest_from_zero + 1), std::nullopt);
  // From the clock's lowest point the whole positive range is reachable.
  const std::uint64_t span_ns = 2 * largest_from_zero * 1'000'000;
  // The span exceeds the signed 64-bit maximum, so the sum is formed unsigned, where wrapping is
  // defined. It lands on 9223372036853224192, which fits the signed count again.
  EXPECT_EQ(deadline_after<TestClock>(TP::min(), 2 * largest_from_zero),
            TP(std::chrono::nanoseconds(static_cast<std::int64_t>(
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min()) + span_ns))));
}

class WithTimeoutTest : public testing::Test {
 protected:
  WithTimeoutTest() { asio::local::connect_pair(a_, b_); }

  // One read on the socket pair; records how it ended.
  asio::awaitable<Result<std::size_t>> read_once() {
    std::array<char, 16> buf{};
    boost::system::error_code ec;
    // redirect_error stores a failure in ec instead of throwing, so a cancelled read still gets to
    // record how it ended.
    const std::size_t n =
        co_await b_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Set on success as well, so an empty read_error_ means that the read has not ended.
    read_error_ = ec;
    if (ec) co_return fail(ec.message());
    co_return n;
  }

  // Declared before the sockets, which are built on it and must be destroyed before it.
  asio::io_context io_;
  asio::local::stream_protocol::socket a_{io_};
  asio::local::stream_protocol::socket b_{io_};
  std::optional<boost::system::error_code> read_error_;
};

TEST_F(WithTimeoutTest, LimitZeroLetsAReadyOperationFinish) {
  asio::write(a_, asio::buffer("abc", 3));
  // Three layers come back: the optional says the coroutine finished, Timed says it met the limit,
  // and Result holds the outcome of the read.
  auto timed = run_to_end(io_, with_timeout(0, read_once()));
  ASSERT_TRUE(timed && timed->has_value());
  EXPECT_EQ(**timed, Result<std::size_t>(3));

  auto immediate = run_to_end(io_, with_timeout(0, []() -> asio::awaitable<int> { co_return 7; }()));
  ASSERT_TRUE(immediate);
  EXPECT_EQ(*immediate, Timed<int>(7));
}

TEST_F(WithTimeoutTest, LimitZeroCancelsAPendingOperation) {
  // Nothing has been written to a_, so only cancellation can end this read.
  auto timed = run_to_end(io_, with_timeout(0, read_once()));
  ASSERT_TRUE(timed);
  EXPECT_EQ(*timed, tl::unexpected(DeadlineElapsed{}));
  EXPECT_EQ(timed->error().error().text(), "deadline has elapsed");
  // The read was cancelled and had ended before with_timeout returned.
  ASSERT_TRUE(read_error_);
  EXPECT_EQ(*read_error_, asio::error::operation_aborted);
}

TEST_F(WithTimeoutTest, LargestLimitWaitsForTheOperation) {
  auto slow = []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return 5;
  };
  // This many milliseconds do not fit the clock; the limit must count as none, not wrap round to a
  // moment already past.
  auto timed = run_to_end(io_, with_timeout(std::numeric_limits<std::uint64_t>::max(), slow()));
  ASSERT_TRUE(timed);
  EXPECT_EQ(*timed, Timed<int>(5));
}

// The outer layer succeeds because the operation ended in time, and the inner Status carries its
// failure. elapsed_as_error folds both layers into one, keeping whichever error occurred.
TEST_F(WithTimeoutTest, OperationErrorIsNotTheDeadline) {
  auto failing = []() -> asio::awaitable<Status> { co_return fail("boom"); };
  auto timed = run_to_end(io_, with_timeout(1000, failing()));
  ASSERT_TRUE(timed && timed->has_value());
  ASSERT_FALSE(timed->value());
  EXPECT_EQ(timed->value().error().text(), "boom");
  // Moves from timed, so the checks on it have to come first.
  EXPECT_EQ(elapsed_as_error(std::move(*timed)).error().text(), "boom");
  EXPECT_EQ(elapsed_as_error(Timed<Status>(tl::unexpected(DeadlineElapsed{}))).error().text(),
            "deadline has elapsed");
}

TEST_F(WithTimeoutTest, DeadlineFollowsTheInjectedClock) {
  TestClock::set(TestClock::time_point{});
  std::optional<Timed<Result<std::size_t>>> out;
  asio::co_spawn(io_, with_timeout<TestClock, TestWaitTraits>(500, read_once()),
                 [&](std::exception_ptr, Timed<Result<std::size_t>> v) { out = std::move(v); });
  // Lets the operation start while the test clock still reads zero, which puts the deadline at 500
  // ms.
  io_.run_for(30ms);
  EXPECT_FALSE(out) << "the test clock has not moved";
  TestClock::advance(499ms);
  io_.restart();
  io_.run_for(30ms);
  EXPECT_FALSE(out);
  // 499 + 1 reaches exactly 500 ms, so the limit has elapsed at the deadline itself, not just
  // after it.
  TestClock::advance(1ms);
  io_.restart();
  // The 200 ms are only an upper bound, since run_for returns as soon as no work is left.
  io_.run_for(200ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, tl::unexpected(DeadlineElapsed{}));
}

TEST_F(WithTimeoutTest, UnrepresentableDeadlineMeansNoLimit) {
  // One millisecond remains before the clock ends, so a limit of 2 ms has no deadline and only the
  // byte written below can finish the read.
  TestClock::set(TestClock::time_point::max() - 1ms);
  std::optional<Timed<Result<std::size_t>>> out;
  asio::co_spawn(io_, with_timeout<TestClock, TestWaitTraits>(2, read_once()),
                 [&](std::exception_ptr, Timed<Result<std::size_t>> v) { out = std::move(v); });
  io_.run_for(30ms);
  EXPECT_FALSE(out);
  asio::write(a_, asio::buffer("x", 1));
  io_.restart();
  io_.run_for(200ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Timed<Result<std::size_t>>(Result<std::size_t>(1)));
}

struct SecondsCase {
  float seconds;
  std::chrono::nanoseconds expected;
};

class SecondsToDurationTest : public testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsToDurationTest, RoundsAndClamps) {
  EXPECT_EQ(seconds_to_duration(GetParam().seconds).count(), GetParam().expected.count());
}

// NaN and negative values become zero, and values too large for the type stop at its maximum.
// 1e-10 s is a tenth of a nanosecond and rounds to zero.
INSTANTIATE_TEST_SUITE_P(
    Table, SecondsToDurationTest,
    testing::Values(SecondsCase{1.5f, 1500ms},
                    // 0.3f is 0.300000011920928955... s: nearest nanosecond.
                    SecondsCase{0.3f, std::chrono::nanoseconds(300'000'012)},
                    SecondsCase{std::nanf(""), 0ns}, SecondsCase{-1.0f, 0ns},
                    SecondsCase{-0.0f, 0ns}, SecondsCase{0.0f, 0ns},
                    SecondsCase{1e-10f, 0ns},
                    SecondsCase{1e30f, std::chrono::nanoseconds::max()},
                    SecondsCase{std::numeric_limits<float>::infinity(),
                                std::chrono::nanoseconds::max()}));

TEST(SleepSeconds, CompletesWhenTheClockHasMovedThatFar) {
  TestClock::set(TestClock::time_point{});
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, sleep_seconds<TestClock, TestWaitTraits>(1.5f), [&](std::exception_ptr) {
    done = true;
  });
  io.run_for(20ms);
  // 1.5f is exact in binary, so the wait is 1500 ms to the nanosecond: 1499 ms must leave it
  // pending and one more must end it.
  TestClock::advance(1499ms);
  io.restart();
  io.run_for(20ms);
  EXPECT_FALSE(done);
  TestClock::advance(1ms);
  io.restart();
  io.run_for(200ms);
  EXPECT_TRUE(done);
}

TEST(SleepSeconds, NaNAndNegativeDoNotWait) {
  asio::io_context io;
  int done = 0;
  for (const float s : {std::nanf(""), -1.0f}) {
    asio::co_spawn(io, sleep_seconds(s), [&](std::exception_ptr) { ++done; });
  }
  const auto start = std::chrono::steady_clock::now();
  // Returns only when both sleeps have ended, so a NaN that waited forever would hang here.
  io.run();
  EXPECT_EQ(done, 2);
  // Dropping the sign of -1.0f would wait a full second and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace trov_common::lib
