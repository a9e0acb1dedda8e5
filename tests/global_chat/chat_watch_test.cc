/*
 * Checks that coroutines waiting for a chat change notice notifications, whichever thread raises
 * them. A process-wide sender carries a version, and a receiver remembers the version it last saw,
 * so a wait ends as soon as the two differ. The version carries over from test to test, so
 * expectations are relative to its current value.
 */
#include "src/global_chat/chat_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvend_remote::global_chat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(ChatWatchTest, ANotifyFromAnotherThreadWakesTheLoopsWaiter) {
  asio::io_context io;
  bool woke = false;
  std::uint64_t seen = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ChatWatchReceiver receiver = chat_watch_sender().subscribe();
        std::thread notifier([] {
          // The pause gives the coroutine time to be suspended in changed() before the
          // notification comes.
          std::this_thread::sleep_for(20ms);
          notify_chat_watchers();
        });
        woke = co_await receiver.changed();
        seen = receiver.seen_version();
        // A std::thread must be joined before it is destroyed, or the program terminates.
        notifier.join();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(woke);
  EXPECT_EQ(seen, chat_watch_sender().version());
}

TEST(ChatWatchTest, ANotifyBeforeTheWaitIsNotLost) {
  ChatWatchReceiver receiver = chat_watch_sender().subscribe();
  // A new receiver starts at the current version, so earlier notifications do not count as
  // changes.
  EXPECT_FALSE(receiver.has_changed());
  notify_chat_watchers();
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woke = co_await receiver.changed(); }, asio::detached);
  // Returns as soon as the coroutine ends. The limit matters when a wake-up is lost, which then
  // fails the test instead of hanging it.
  io.run_for(5s);
  EXPECT_TRUE(woke);
  EXPECT_FALSE(receiver.has_changed());
}

TEST(ChatWatchTest, ACancelledWaitReportsNoChangeAndStaysUsable) {
  asio::io_context io;
  ChatWatchReceiver receiver = chat_watch_sender().subscribe();
  std::optional<bool> first;
  bool second = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 20ms);
        // The operator cancels whichever side loses. Index 0 would mean that changed() finished
        // before the timer.
        auto result = co_await (receiver.changed() || timer.async_wait(asio::use_awaitable));
        if (result.index() == 0)
          first = std::get<0>(result);
        else
          first.reset();
        notify_chat_watchers();
        second = co_await receiver.changed();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_FALSE(first.has_value());  // the timer won
  EXPECT_TRUE(second);
}

TEST(ChatWatchTest, StressedNotifiesAgainstWaitsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  constexpr int kLoops = 3;
  std::vector<std::thread> loops;
  std::atomic<int> caught_up{0};
  const std::uint64_t start = chat_watch_sender().version();
  // 4 threads with 2000 notifications each put the target 8000 versions above the start.
  const std::uint64_t target = start + kThreads * kPerThread;
  std::atomic<bool> go{false};
  for (int l = 0; l < kLoops; ++l) {
    loops.emplace_back([&] {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            ChatWatchReceiver receiver = chat_watch_sender().subscribe();
            go = true;
            // Compares versions instead of counting wake-ups, since one wake-up may cover several
            // notifications. A loop that subscribes late begins at the version then current, and
            // does not wait at all if that is already the target.
            while (receiver.seen_version() < target) {
              if (!co_await receiver.changed()) co_return;
            }
            ++caught_up;
          },
          asio::detached);
      io.run_for(20s);
    });
  }
  while (!go) std::this_thread::yield();
  std::vector<std::thread> notifiers;
  for (int t = 0; t < kThreads; ++t) {
    notifiers.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) notify_chat_watchers();
    });
  }
  for (auto& t : notifiers) t.join();
  for (auto& t : loops) t.join();
  EXPECT_EQ(chat_watch_sender().version(), target);
  EXPECT_EQ(caught_up.load(), kLoops);
}

}  // namespace
}  // namespace corvend_remote::global_chat
