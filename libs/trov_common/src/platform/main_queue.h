#pragma once

// The main thread's work queue: asynchronous, delayed and synchronous work items and
// descriptor watches, all run on the thread whose event loop serves the queue. In the daemon
// that is the main thread's IPC loop. Items queued while no loop serves wait for the next one;
// synchronous work fails at once instead. Any thread may queue work.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace trov_common::platform {

// Whether the caller runs on the process's initial thread.
bool is_main_thread() noexcept;

class MainQueue {
 public:
  using Work = std::function<void()>;
  using WatchId = std::uint64_t;

  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs `work` on the serving thread after the items queued before it.
  void async(Work work);
  // Runs `work` on the serving thread once `delay` has passed.
  void after(std::chrono::milliseconds delay, Work work);
  // Runs `work` on the serving thread and waits for it; inline when called there. False, with
  // `work` not run, when no loop serves the queue or it stops serving before `work` starts.
  bool sync(Work work);

  // Calls `on_readable` on the serving thread each time `fd` can be read, until unwatch. The
  // descriptor stays the caller's.
  WatchId watch_readable(int fd, std::function<void()> on_readable);
  void unwatch(WatchId id);

  // Whether a loop serves the queue now, and whether the caller is its thread.
  bool served() const;
  bool on_serving_thread() const;

  // While alive, `loop` serves the queue; the loop must run on the thread that creates and
  // destroys this. One at a time.
  class Serving {
   public:
    Serving(Serving&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Serving& operator=(Serving&&) = delete;
    ~Serving();

   private:
    friend class MainQueue;
    explicit Serving(MainQueue* queue) : queue_(queue) {}
    MainQueue* queue_;
  };
  [[nodiscard]] Serving serve_on(boost::asio::io_context& loop);

 private:
  struct Watch;
  struct SyncState;

  void wake_locked();
  void drain(std::uint64_t generation);
  void arm_watch_locked(WatchId id, Watch& watch);
  void stop_serving();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> ready_;
  std::multimap<std::chrono::steady_clock::time_point, Work> delayed_;
  std::map<WatchId, std::shared_ptr<Watch>> watches_;
  WatchId next_watch_ = 1;
  boost::asio::io_context* loop_ = nullptr;
  std::thread::id serving_thread_;
  std::uint64_t generation_ = 0;
  bool drain_posted_ = false;
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

// The process's main queue.
MainQueue& main_queue();

}  // namespace trov_common::platform
