/*
 * Tests a queue that accepts work at any time but runs it only while a loop serves it. serve_on
 * ties the queue to a loop for as long as the returned guard lives, and run_until drives that loop
 * from the test thread, which makes the test thread the serving one. The tests cover order,
 * delays, blocking calls from other threads and watched descriptors.
 */
#include "libs/trov_common/src/platform/main_queue.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace trov_common::platform {
namespace {

using namespace std::chrono_literals;

// Runs `loop` until `done` holds or two seconds pass.
template <class Pred>
void run_until(boost::asio::io_context& loop, Pred done) {
  const auto limit = std::chrono::steady_clock::now() + 2s;
  while (!done() && std::chrono::steady_clock::now() < limit) {
    loop.run_for(5ms);
    // run_for can leave the context stopped when it runs out of work; without a restart the next
    // run_for would return at once.
    loop.restart();
  }
}

TEST(MainThreadTest, OnlyTheInitialThreadIsMain) {
  EXPECT_TRUE(is_main_thread());
  // Starting at true means the check passes only if the thread really wrote false; join makes that
  // write visible here.
  bool other = true;
  std::thread([&] { other = is_main_thread(); }).join();
  EXPECT_FALSE(other);
}

TEST(MainQueueTest, WorkQueuedBeforeServingRunsInOrderOnceServed) {
  boost::asio::io_context loop;
  MainQueue queue;
  std::vector<int> order;
  // Queued first but due last. Item 4 is queued from inside item 2, so it goes behind it, yet it
  // still runs before the 300 ms delay ends: 1, 2, 4, 3.
  queue.after(300ms, [&] { order.push_back(3); });
  queue.async([&] { order.push_back(1); });
  queue.async([&] {
    order.push_back(2);
    queue.async([&] { order.push_back(4); });
  });
  loop.run_for(20ms);
  EXPECT_TRUE(order.empty());

  const auto serving = queue.serve_on(loop);
  run_until(loop, [&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

TEST(MainQueueTest, DelayedWorkWaitsForItsTime) {
  boost::asio::io_context loop;
  MainQueue queue;
  const auto serving = queue.serve_on(loop);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran{};
  std::vector<int> order;
  queue.after(120ms, [&] {
    order.push_back(2);
    ran = std::chrono::steady_clock::now();
  });
  queue.after(40ms, [&] { order.push_back(1); });
  run_until(loop, [&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // `start` is taken before the work is queued, so the full 120 ms must have passed. There is no
  // tight upper bound, which keeps a slow machine from failing the test.
  EXPECT_GE(ran - start, 120ms);
}

TEST(MainQueueTest, SyncWithoutALoopFailsAtOnceAndDropsTheWork) {
  MainQueue queue;
  bool ran = false;
  // The call runs on another thread so that the test can put a limit on the wait instead of
  // blocking inside sync itself.
  std::future<bool> answer =
      std::async(std::launch::async, [&] { return queue.sync([&] { ran = true; }); });
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_FALSE(ran);
}

TEST(MainQueueTest, SyncFromAnotherThreadRunsOnTheServingThread) {
  boost::asio::io_context loop;
  MainQueue queue;
  const auto serving = queue.serve_on(loop);
  std::thread::id where;
  std::future<bool> answer = std::async(
      std::launch::async, [&] { return queue.sync([&] { where = std::this_thread::get_id(); }); });
  // The loop has to keep running while the other thread waits. Calling answer.get() first would
  // block the very thread that must run the work, and neither side would finish.
  run_until(loop, [&] { return answer.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(where, std::this_thread::get_id());

  // On the serving thread itself the work runs inline.
  bool inline_ran = false;
  EXPECT_TRUE(queue.sync([&] { inline_ran = true; }));
  EXPECT_TRUE(inline_ran);
}

TEST(MainQueueTest, SyncFailsWhenServingEndsBeforeItsWorkStarts) {
  boost::asio::io_context loop;
  MainQueue queue;
  std::atomic<bool> ran{false};
  std::future<bool> answer;
  {
    // The guard lives only in this block; its destruction is what must release the waiting thread.
    const auto serving = queue.serve_on(loop);
    answer = std::async(std::launch::async, [&] { return queue.sync([&] { ran = true; }); });
    // The loop never runs while serving; the waiter must not hang.
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  }
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  // A later loop does not run the abandoned work.
  const auto serving = queue.serve_on(loop);
  // Gives a new serving period the chance to run leftovers, so a work item that was merely
  // postponed would show up here.
  loop.run_for(30ms);
  EXPECT_FALSE(ran);
}

TEST(MainQueueTest, WatchCallsBackOnReadableUntilUnwatched) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  boost::asio::io_context loop;
  MainQueue queue;
  int calls = 0;
  // The watch is set and the first byte written before any loop serves the queue, so data already
  // waiting must still be reported. The callback reads one byte per call, which ties the call
  // count to the bytes written.
  const auto id = queue.watch_readable(fds[0], [&] {
    char byte;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    ++calls;
  });
  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  {
    const auto serving = queue.serve_on(loop);
    run_until(loop, [&] { return calls == 1; });
    ASSERT_EQ(::write(fds[1], "b", 1), 1);
    run_until(loop, [&] { return calls == 2; });
    queue.unwatch(id);
    ASSERT_EQ(::write(fds[1], "c", 1), 1);
    // The third byte is pending while the loop runs, so a watch still active would raise the count
    // to 3.
    loop.run_for(30ms);
  }
  EXPECT_EQ(calls, 2);
  // The descriptor is still ours: the byte is still there.
  char byte = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'c');
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace trov_common::platform
