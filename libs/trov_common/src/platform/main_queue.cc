/*
 * Runs queued items, timed items and descriptor callbacks on the thread whose Asio loop currently
 * serves the queue. Callers store work under mutex_ and post a drain, which releases the mutex
 * around each item and then arms a timer for the next deadline. serve_on and stop_serving both
 * advance generation_; handlers remember the value they were made under and do nothing once it
 * differs, so leftovers of one loop cannot act under another. Pending work and watches stay stored
 * between loops.
 */
#include "libs/trov_common/src/platform/main_queue.h"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace trov_common::platform {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct MainQueue::Timer {
  explicit Timer(asio::io_context& loop) : timer(loop) {}
  asio::steady_timer timer;
  std::optional<Clock::time_point> armed_for;
};

// The descriptor exists only while a loop has armed the watch. It wraps a descriptor number owned
// by the caller, so it must be released before it is destroyed.
struct MainQueue::Watch {
  int fd = -1;
  std::function<void()> on_readable;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
};

MainQueue::MainQueue() = default;

MainQueue::~MainQueue() {
  std::lock_guard lock(mutex_);
  for (auto& [id, watch] : watches_) {
    // The descriptor belongs to the watcher; never let Asio close it.
    if (watch->descriptor) (void)watch->descriptor->release();
  }
}

// The caller holds mutex_. drain_posted_ folds many requests into one posted drain, and without a
// loop the work just waits until serve_on calls this again.
void MainQueue::wake_locked() {
  if (loop_ == nullptr || drain_posted_) return;
  drain_posted_ = true;
  const std::uint64_t generation = generation_;
  asio::post(*loop_, [this, generation] { drain(generation); });
}

void MainQueue::async(Work work) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(work));
  wake_locked();
}

void MainQueue::after(std::chrono::milliseconds delay, Work work) {
  std::lock_guard lock(mutex_);
  delayed_.emplace(Clock::now() + delay, std::move(work));
  // Even an item not yet due needs a drain, since that is where the timer is set, on the loop's
  // thread.
  wake_locked();
}

// Shared by the waiting caller and the queued item, because the item can outlive an abandoned
// call. Its fields are guarded by mutex_.
struct MainQueue::SyncState {
  bool running = false;
  bool done = false;
  bool abandoned = false;
};

bool MainQueue::sync(Work work) {
  std::unique_lock lock(mutex_);
  // Waiting here on the serving thread would deadlock, as that thread is the one that must drain.
  // The lock is dropped first so `work` can use the queue.
  if (loop_ != nullptr && serving_thread_ == std::this_thread::get_id()) {
    lock.unlock();
    work();
    return true;
  }
  if (loop_ == nullptr) return false;
  auto state = std::make_shared<SyncState>();
  const std::uint64_t generation = generation_;
  ready_.push_back([this, state, work = std::move(work)] {
    {
      std::lock_guard inner(mutex_);
      // An abandoned item is still in ready_ and a later loop will reach it; it must not run after
      // sync has returned false.
      if (state->abandoned) return;
      state->running = true;
    }
    work();
    {
      std::lock_guard inner(mutex_);
      state->done = true;
    }
    changed_.notify_all();
  });
  wake_locked();
  // A change of generation ends the wait only before the item starts. Once it is running, the
  // caller waits for it to finish, so false means `work` did not run.
  changed_.wait(lock,
                [&] { return state->done || (!state->running && generation_ != generation); });
  if (!state->done) {
    state->abandoned = true;
    return false;
  }
  return true;
}

void MainQueue::drain(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  if (generation != generation_ || loop_ == nullptr) return;
  drain_posted_ = false;
  // One item at a time, so items queued by a running item still wait for their turn.
  std::size_t budget = ready_.size();
  // The budget is the queue length at entry: with three items, one of which queues a fourth, this
  // pass runs three, then due timed items, and the fourth waits for another drain. The generation
  // is checked again because an item may end the serving.
  while (budget-- > 0 && !ready_.empty() && generation == generation_) {
    Work work = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
  while (generation == generation_ && !delayed_.empty() &&
         delayed_.begin()->first <= Clock::now()) {
    Work work = std::move(delayed_.begin()->second);
    // Erased before it runs, since the work may itself change delayed_ while the mutex is free.
    delayed_.erase(delayed_.begin());
    lock.unlock();
    work();
    lock.lock();
  }
  if (generation != generation_ || loop_ == nullptr) return;
  if (!ready_.empty()) wake_locked();
  if (delayed_.empty() || !timer_) return;
  const Clock::time_point next = delayed_.begin()->first;
  if (timer_->armed_for && *timer_->armed_for == next) return;
  timer_->armed_for = next;
  // Setting a new expiry cancels the outstanding wait, whose handler then returns on its error
  // without clearing armed_for.
  timer_->timer.expires_at(next);
  timer_->timer.async_wait([this, generation](const boost::system::error_code& error) {
    if (error) return;
    {
      std::lock_guard inner(mutex_);
      if (generation != generation_) return;
      if (timer_) timer_->armed_for.reset();
    }
    drain(generation);
  });
}

// The caller holds mutex_ and is on the loop's thread. Each wait fires once, so the handler arms
// the next after its callback.
void MainQueue::arm_watch_locked(WatchId id, Watch& watch) {
  if (loop_ == nullptr) return;
  if (!watch.descriptor) {
    watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(*loop_, watch.fd);
  }
  const std::uint64_t generation = generation_;
  watch.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, id, generation](const boost::system::error_code& error) {
                                 if (error) return;
                                 std::shared_ptr<Watch> current;
                                 {
                                   std::lock_guard lock(mutex_);
                                   if (generation != generation_) return;
                                   auto it = watches_.find(id);
                                   if (it == watches_.end()) return;
                                   current = it->second;
                                 }
                                 // Called without the mutex so that it may call unwatch; `current`
                                 // keeps the callback alive even if the watch is erased meanwhile.
                                 current->on_readable();
                                 std::lock_guard lock(mutex_);
                                 if (generation != generation_) return;
                                 auto it = watches_.find(id);
                                 if (it != watches_.end() && it->second == current)
                                   arm_watch_locked(id, *current);
                               });
}

MainQueue::WatchId MainQueue::watch_readable(int fd, std::function<void()> on_readable) {
  std::lock_guard lock(mutex_);
  const WatchId id = next_watch_++;
  auto watch = std::make_shared<Watch>();
  watch->fd = fd;
  watch->on_readable = std::move(on_readable);
  watches_.emplace(id, watch);
  if (loop_ != nullptr) {
    // The descriptor object must be made on the loop's thread; hand the arming over.
    const std::uint64_t generation = generation_;
    asio::post(*loop_, [this, id, generation] {
      std::lock_guard inner(mutex_);
      if (generation != generation_) return;
      auto it = watches_.find(id);
      if (it != watches_.end() && !it->second->descriptor) arm_watch_locked(id, *it->second);
    });
  }
  return id;
}

// When called from another thread, a callback already under way may still be running after this
// returns.
void MainQueue::unwatch(WatchId id) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    watch = std::move(it->second);
    watches_.erase(it);
  }
  if (watch->descriptor) {
    if (on_serving_thread()) {
      watch->descriptor->cancel();
      (void)watch->descriptor->release();
      watch->descriptor.reset();
    } else {
      // Asio objects are touched only on the loop's thread; the handler drops the last copy.
      std::lock_guard lock(mutex_);
      if (loop_ != nullptr) {
        asio::post(*loop_, [watch] {
          watch->descriptor->cancel();
          (void)watch->descriptor->release();
          watch->descriptor.reset();
        });
      } else {
        (void)watch->descriptor->release();
      }
    }
  }
}

bool MainQueue::served() const {
  std::lock_guard lock(mutex_);
  return loop_ != nullptr;
}

bool MainQueue::on_serving_thread() const {
  std::lock_guard lock(mutex_);
  return loop_ != nullptr && serving_thread_ == std::this_thread::get_id();
}

// Must be called on the loop's own thread, whose id is recorded here. Clearing drain_posted_ lets
// the final wake_locked post a drain for items queued while no loop served.
MainQueue::Serving MainQueue::serve_on(asio::io_context& loop) {
  std::lock_guard lock(mutex_);
  loop_ = &loop;
  serving_thread_ = std::this_thread::get_id();
  ++generation_;
  drain_posted_ = false;
  timer_ = std::make_unique<Timer>(loop);
  for (auto& [id, watch] : watches_) arm_watch_locked(id, *watch);
  wake_locked();
  return Serving(this);
}

void MainQueue::stop_serving() {
  // Declared outside the locked block so that the Asio objects are destroyed after the mutex is
  // released.
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> descriptors;
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
    serving_thread_ = {};
    ++generation_;
    drain_posted_ = false;
    timer = std::move(timer_);
    for (auto& [id, watch] : watches_) {
      if (!watch->descriptor) continue;
      (void)watch->descriptor->release();
      descriptors.push_back(std::move(watch->descriptor));
    }
  }
  // Wakes sync callers whose items had not started; they see the new generation and give up.
  changed_.notify_all();
}

MainQueue::Serving::~Serving() {
  // A moved-from Serving holds null and must not stop the queue its successor still serves.
  if (queue_ != nullptr) queue_->stop_serving();
}

MainQueue& main_queue() {
  // Never deleted, so threads still running at process exit can go on queueing work.
  static MainQueue* const queue = new MainQueue();
  return *queue;
}

}  // namespace trov_common::platform
