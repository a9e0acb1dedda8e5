#include "libs/trov_common/src/webrtc/async_primitives.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/libs/trov_common/webrtc/link_test_util.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run;

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// `task` raced against a timer of `limit`: true when the task ended first.
template <class T>
asio::awaitable<bool> ends_within(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          co_await yield();
        },
        asio::detached);
  }
  io.poll();
  EXPECT_TRUE(order.empty());
  // A newcomer cannot take the lock while it passes from holder to waiter.
  held.reset();
  EXPECT_FALSE(mutex.try_lock().has_value());
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, CancelledWaiterTakesNothing) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  EXPECT_FALSE(run(io, ends_within(mutex.lock(), 20ms)));
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncLocked<long> counter(0);
  std::atomic<int> done{0};
  for (int task = 0; task < 8; ++task) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 500; ++i) {
            auto value = co_await counter.lock();
            const long seen = *value;
            co_await yield();  // another thread would overwrite here without the lock
            *value = seen + 1;
          }
          ++done;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(**counter.try_lock(), 4000);
}

TEST(AsyncSemaphoreTest, ReleasedPermitGoesToTheLongestWaiter) {
  asio::io_context io;
  AsyncSemaphore gate(1);
  auto permit = gate.try_acquire();
  ASSERT_TRUE(permit.has_value());
  std::vector<int> order;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto got = co_await gate.acquire();
          EXPECT_TRUE(got.has_value());
          order.push_back(i);
        },
        asio::detached);
  }
  io.poll();
  // Handed to another task and given back by it.
  std::thread([p = std::move(*permit)]() mutable { p.release(); }).join();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(gate.available_permits(), 1u);
}

TEST(AsyncSemaphoreTest, CancelledAcquireTakesNothingAndCloseFailsWaiters) {
  asio::io_context io;
  AsyncSemaphore gate(1);
  auto permit = gate.try_acquire();
  EXPECT_FALSE(run(io, ends_within(gate.acquire(), 20ms)));
  permit.reset();
  EXPECT_EQ(gate.available_permits(), 1u);

  permit = gate.try_acquire();
  std::optional<std::string> error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto got = co_await gate.acquire();
        error = got ? "(no error)" : got.error().text();
      },
      asio::detached);
  io.restart();
  io.poll();
  gate.close();
  io.run();
  EXPECT_EQ(error, "semaphore closed");
  permit.reset();
  auto after = run(io, gate.acquire());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "semaphore closed");
}

TEST(WatchTest, ChangesWakeReceiversAndTheLastSenderEndsThem) {
  asio::io_context io;
  auto [tx, rx] = make_watch(0);
  WatchReceiver<int> copy = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (true) {
          auto changed = co_await copy.changed();
          if (!changed) {
            EXPECT_EQ(changed.error().text(), "channel closed");
            co_return;
          }
          seen.push_back(copy.borrow_and_update());
        }
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(tx.send(1));
  io.poll();
  EXPECT_TRUE(tx.send(2));
  io.poll();
  { auto moved = std::move(tx); }
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // The other receiver never marked anything seen: one change is still news to it.
  EXPECT_TRUE(run(io, rx.changed()).has_value());
  EXPECT_EQ(run(io, rx.changed()).error().text(), "channel closed");
}

TEST(WatchTest, WritesNeedAReceiver) {
  auto [tx, rx] = make_watch(std::string("a"));
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("b"));
}

TEST(WatchTest, CancelledWaitMissesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_watch(0);
  EXPECT_FALSE(run(io, ends_within(rx.changed(), 20ms)));
  tx.send(5);
  EXPECT_TRUE(run(io, ends_within(rx.changed(), 1000ms)));
  EXPECT_EQ(rx.borrow(), 5);
}

TEST(QueueTest, ItemsInOrderThenTheEnd) {
  asio::io_context io;
  auto [tx, rx] = make_queue<std::string>();
  QueueSender<std::string> second = tx;
  tx.send("a");
  second.send("b");
  EXPECT_EQ(run(io, rx.recv()), "a");
  EXPECT_EQ(run(io, rx.recv()), "b");
  // A cancelled receive takes nothing; the item sent afterwards is still there.
  EXPECT_FALSE(run(io, ends_within(rx.recv(), 20ms)));
  second.send("c");
  tx.release();
  second.release();
  EXPECT_EQ(run(io, rx.recv()), "c");
  EXPECT_EQ(run(io, rx.recv()), std::nullopt);
  EXPECT_TRUE(rx.closed());
}

TEST(QueueTest, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

TEST(QueueTest, WaitingReceiverWakesAcrossThreads) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(42);
  });
  EXPECT_EQ(run(io, rx.recv()), 42);
  sender.join();
}

}  // namespace
}  // namespace trov_common::webrtc
