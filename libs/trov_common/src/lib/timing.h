#pragma once

// Time limits and sleeps for coroutines on an asio executor. Timers take their clock as a
// template argument (with asio's wait traits) so tests can drive them with a clock of their own;
// production code uses the defaults, the steady clock. Free of shared state; any loop.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>
#include <tl/expected.hpp>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::lib {

inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

// The time limit passed before the operation finished; kept apart from the operation's own
// errors so a caller can treat it as "nothing yet".
struct DeadlineElapsed {
  Error error() const { return Error(std::string(kDeadlineElapsed)); }
  bool operator==(const DeadlineElapsed&) const = default;
};

template <class T>
using Timed = tl::expected<T, DeadlineElapsed>;

// `now` plus `limit_ms`, or none when that cannot be represented on the clock (no limit).
template <class Clock>
std::optional<typename Clock::time_point> deadline_after(typename Clock::time_point now,
                                                         std::uint64_t limit_ms) noexcept {
  using Duration = typename Clock::duration;
  using Rep = typename Duration::rep;
  using TicksPerMs = std::ratio_divide<std::milli, typename Duration::period>;
  static_assert(TicksPerMs::den == 1, "the clock must count whole milliseconds exactly");
  static_assert(std::is_integral_v<Rep> && std::is_signed_v<Rep>);
  using U = std::make_unsigned_t<Rep>;
  // The distance to the clock's end, computed unsigned so a negative `now` cannot overflow.
  const U room = static_cast<U>(static_cast<U>(Clock::time_point::max().time_since_epoch().count()) -
                                static_cast<U>(now.time_since_epoch().count()));
  const auto per_ms = static_cast<U>(TicksPerMs::num);
  if (limit_ms > room / per_ms) return std::nullopt;
  const U ticks = static_cast<U>(limit_ms * per_ms);
  if (ticks > room) return std::nullopt;
  // In unsigned arithmetic too: from a negative `now` the distance may exceed Rep's range.
  return typename Clock::time_point(Duration(
      static_cast<Rep>(static_cast<U>(now.time_since_epoch().count()) + ticks)));
}

namespace detail {

// Waits until the deadline, then yields once more so that completions of the timed operation
// that are already queued run first: a finished operation wins over a deadline that passed at
// the same wake-up.
template <class Timer>
boost::asio::awaitable<void> wait_then_yield(typename Timer::time_point deadline) {
  // Cancelled when the operation wins; ending quietly then spares a thrown operation_aborted
  // per timed call.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  Timer timer(executor, deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::operation_aborted) co_return;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace detail

// Runs `operation` until it finishes or `limit_ms` passes on Clock. A limit whose deadline
// cannot be represented means no limit; an operation that is ready at once succeeds even with
// limit 0. On expiry the operation is cancelled (its cancellation slot fires) and awaited, and
// DeadlineElapsed is returned instead of its result. T must be default-constructible (asio
// hands a spawned task's result over that way).
template <class Clock = std::chrono::steady_clock, class WaitTraits = boost::asio::wait_traits<Clock>,
          class T>
boost::asio::awaitable<Timed<T>> with_timeout(std::uint64_t limit_ms,
                                              boost::asio::awaitable<T> operation) {
  static_assert(!std::is_void_v<T>, "the operation must yield a value");
  namespace asio = boost::asio;
  using Timer = asio::basic_waitable_timer<Clock, WaitTraits>;
  const std::optional<typename Clock::time_point> deadline =
      deadline_after<Clock>(Clock::now(), limit_ms);
  if (!deadline) co_return co_await std::move(operation);
  const auto executor = co_await asio::this_coro::executor;
  auto [order, op_error, result, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(operation), asio::deferred),
          asio::co_spawn(executor, detail::wait_then_yield<Timer>(*deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // After a passed deadline whatever the cancelled operation yields, even an exception raised
  // by the cancellation itself, is dropped.
  if (order[0] != 0) co_return tl::unexpected(DeadlineElapsed{});
  if (op_error) std::rethrow_exception(op_error);
  co_return std::move(result);
}

// A timed Result with the elapsed deadline folded in as the error "deadline has elapsed".
template <class T>
Result<T> elapsed_as_error(Timed<Result<T>> timed) {
  if (!timed) return tl::unexpected(timed.error().error());
  return std::move(*timed);
}

// A float count of seconds as a duration, rounded to the nanosecond; NaN and negative values
// give 0 and values beyond the duration's range give its largest value.
std::chrono::nanoseconds seconds_to_duration(float seconds) noexcept;

// Completes after `seconds` (see seconds_to_duration) on Clock.
template <class Clock = std::chrono::steady_clock, class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<void> sleep_seconds(float seconds) {
  namespace asio = boost::asio;
  asio::basic_waitable_timer<Clock, WaitTraits> timer(co_await asio::this_coro::executor);
  timer.expires_after(
      std::chrono::duration_cast<typename Clock::duration>(seconds_to_duration(seconds)));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace trov_common::lib
