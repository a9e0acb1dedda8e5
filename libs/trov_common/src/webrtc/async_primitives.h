#pragma once

// Asynchronous mutex, semaphore, watch channel and queue for Asio coroutines. Any thread and
// any executor may use them at once: their state sits behind a plain mutex held only for a
// look or a change, and a woken waiter resumes on its own executor, never inside the waker.
//
// Waits honour Asio cancellation (e.g. the time-out of an awaitable-operator group): a
// cancelled wait takes nothing and ends by throwing operation_aborted, as Asio's own
// operations do. A lock or permit handed to a waiter whose result is then thrown away is given
// back by its guard's destructor, so nothing is lost to a lost race.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::webrtc {

inline constexpr char kChannelClosed[] = "channel closed";
inline constexpr char kSemaphoreClosed[] = "semaphore closed";

namespace detail {

namespace asio = boost::asio;
using boost::system::error_code;

// One suspended wait: its handler and the executor it resumes on, kept busy meanwhile.
template <class... Args>
class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler&& handler)
      : executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(handler)) {}

  // Resumes the waiter on its executor. Called once, after it left its list.
  void complete(error_code ec, Args... args) {
    auto executor = std::move(executor_);
    asio::post(executor,
               [handler = std::move(handler_), ec, ... values = std::move(args)]() mutable {
                 std::move(handler)(ec, std::move(values)...);
               });
  }

  bool cancel_requested = false;  // guarded by the owner's mutex

 private:
  asio::any_io_executor executor_;
  asio::any_completion_handler<void(error_code, Args...)> handler_;
};

// The waiters of one primitive in arrival order, guarded by the primitive's mutex.
template <class... Args>
struct WaitList {
  std::list<std::shared_ptr<Waiter<Args...>>> waiters;

  bool remove(const Waiter<Args...>* waiter) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->get() == waiter) {
        waiters.erase(it);
        return true;
      }
    }
    return false;
  }
  std::shared_ptr<Waiter<Args...>> pop_front() {
    if (waiters.empty()) return nullptr;
    auto front = std::move(waiters.front());
    waiters.pop_front();
    return front;
  }
  std::list<std::shared_ptr<Waiter<Args...>>> take_all() { return std::move(waiters); }
};

// The cancellation handler of a waiting operation. It may outlive the wait; then it does
// nothing.
template <class Core, class... Args>
struct CancelWait {
  std::weak_ptr<Core> core;
  std::weak_ptr<Waiter<Args...>> waiter;
  WaitList<Args...> Core::*list;

  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto c = core.lock();
    auto w = waiter.lock();
    if (!c || !w) return;
    {
      std::lock_guard guard(c->mutex);
      if (!((*c).*list).remove(w.get())) {
        w->cancel_requested = true;  // not queued yet: the initiation sees this
        return;
      }
    }
    w->complete(asio::error::operation_aborted, Args{}...);
  }
};

// Waits on `core`: under its mutex `ready()` gives the result when the wait can end at once;
// otherwise the waiter joins `list` until a holder completes it or it is cancelled.
template <class... Args, class Core, class Ready>
asio::awaitable<std::tuple<error_code, Args...>> wait_on(std::shared_ptr<Core> core,
                                                         WaitList<Args...> Core::*list,
                                                         Ready ready) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code, Args...)>(
      [core = std::move(core), list, ready = std::move(ready)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter<Args...>>(std::move(handler));
        // The slot is set before the waiter is visible, so no cancellation goes unseen.
        if (slot.is_connected()) {
          slot.template emplace<CancelWait<Core, Args...>>(
              CancelWait<Core, Args...>{core, waiter, list});
        }
        std::optional<std::tuple<Args...>> now;
        bool aborted = false;
        {
          std::lock_guard guard(core->mutex);
          now = ready();
          if (!now) {
            aborted = waiter->cancel_requested;
            if (!aborted) ((*core).*list).waiters.push_back(waiter);
          }
        }
        if (now) {
          std::apply([&](auto&&... values) { waiter->complete({}, std::move(values)...); },
                     std::move(*now));
        } else if (aborted) {
          waiter->complete(asio::error::operation_aborted, Args{}...);
        }
      },
      token);
}

inline void throw_if_error(const error_code& ec) {
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace detail

// A mutex for coroutines: lock() suspends instead of blocking; waiters get it in arrival
// order, handed over directly by the unlock.
class AsyncMutex {
  struct Core;

 public:
  // Holds the lock until destroyed or unlock()ed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const noexcept { return core_ != nullptr; }
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  AsyncMutex() : core_(std::make_shared<Core>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<Guard> try_lock();
  boost::asio::awaitable<Guard> lock();

 private:
  struct Core {
    std::mutex mutex;
    bool locked = false;
    detail::WaitList<Guard> waiters;
  };
  std::shared_ptr<Core> core_;
};

// A value behind an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... A>
  explicit AsyncLocked(A&&... args) : value_(std::forward<A>(args)...) {}

  boost::asio::awaitable<Guard> lock() {
    AsyncMutex::Guard held = co_await mutex_.lock();
    co_return Guard(std::move(held), &value_);
  }
  std::optional<Guard> try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard(std::move(*held), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// A counting semaphore whose released permits go straight to the longest waiter. A permit is a
// value: it can be handed to another task, which gives it back by dropping it.
class AsyncSemaphore {
  struct Core;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
        count_ = std::exchange(other.count_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    std::size_t count() const noexcept { return count_; }
    // Gives the permits back now.
    void release() noexcept;

   private:
    friend class AsyncSemaphore;
    Permit(std::shared_ptr<Core> core, std::size_t count) : core_(std::move(core)), count_(count) {}
    std::shared_ptr<Core> core_;
    std::size_t count_ = 0;
  };

  explicit AsyncSemaphore(std::size_t permits) : core_(std::make_shared<Core>()) {
    core_->available = permits;
  }
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // One permit; fails with "semaphore closed" once close() ran.
  boost::asio::awaitable<Result<Permit>> acquire();
  std::optional<Permit> try_acquire();
  // Fails every waiting and later acquire.
  void close();
  std::size_t available_permits() const;

 private:
  struct Core {
    mutable std::mutex mutex;
    std::size_t available = 0;
    bool closed = false;
    detail::WaitList<Permit> waiters;
  };
  static void give_back(const std::shared_ptr<Core>& core, std::size_t count) noexcept;
  std::shared_ptr<Core> core_;
};

// A single-value channel that tells receivers of each change. Writes only reach the channel
// while a receiver exists; a receiver's wait fails with "channel closed" once every sender is
// gone.
template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList<> waiters;
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : core_(other.core_) {
    std::lock_guard guard(core_->mutex);
    ++core_->senders;
  }
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every waiting receiver; false (nothing changed) when no
  // receiver is left.
  bool send(T value) {
    std::list<std::shared_ptr<detail::Waiter<>>> woken;
    {
      std::lock_guard guard(core_->mutex);
      if (core_->receivers == 0) return false;
      core_->value = std::move(value);
      ++core_->version;
      woken = core_->waiters.take_all();
    }
    for (auto& waiter : woken) waiter->complete({});
    return true;
  }
  std::size_t receiver_count() const {
    std::lock_guard guard(core_->mutex);
    return core_->receivers;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  void release() noexcept {
    if (!core_) return;
    std::list<std::shared_ptr<detail::Waiter<>>> woken;
    {
      std::lock_guard guard(core_->mutex);
      if (--core_->senders == 0) woken = core_->waiters.take_all();
    }
    core_.reset();
    for (auto& waiter : woken) waiter->complete({});
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
class WatchReceiver {
 public:
  // A new receiving side that has seen what `other` has seen.
  WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {
    std::lock_guard guard(core_->mutex);
    ++core_->receivers;
  }
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : core_(std::move(other.core_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard guard(core_->mutex);
    return core_->value;
  }
  // A copy of the current value, whose version now counts as seen.
  T borrow_and_update() {
    std::lock_guard guard(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }
  // Waits for a version newer than the one seen and marks it seen; "channel closed" when
  // every sender is gone first.
  boost::asio::awaitable<Status> changed() {
    auto core = core_;
    while (true) {
      {
        std::lock_guard guard(core->mutex);
        if (core->version != seen_) {
          seen_ = core->version;
          co_return Status{};
        }
        if (core->senders == 0) co_return fail(kChannelClosed);
      }
      const std::uint64_t seen = seen_;
      auto [ec] = co_await detail::wait_on<>(core, &detail::WatchCore<T>::waiters,
                                             [&core, seen]() -> std::optional<std::tuple<>> {
                                               if (core->version != seen || core->senders == 0) {
                                                 return std::tuple<>();
                                               }
                                               return std::nullopt;
                                             });
      detail::throw_if_error(ec);
    }
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  void release() noexcept {
    if (!core_) return;
    std::lock_guard guard(core_->mutex);
    --core_->receivers;
    core_.reset();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

// An unbounded queue with any number of senders and one receiver. The receiver sees the end
// once every sender is gone and the queue is empty; sends fail once the receiver is gone.
template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {
template <class T>
struct QueueCore {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList<> waiters;
};
}  // namespace detail

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : core_(other.core_) {
    std::lock_guard guard(core_->mutex);
    ++core_->senders;
  }
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueSender() { release(); }
  // Drops this sending end now.
  void release() noexcept {
    if (!core_) return;
    std::list<std::shared_ptr<detail::Waiter<>>> woken;
    {
      std::lock_guard guard(core_->mutex);
      if (--core_->senders == 0) woken = core_->waiters.take_all();
    }
    core_.reset();
    for (auto& waiter : woken) waiter->complete({});
  }

  // Queues `item`; false (the item dropped) when the receiver is gone.
  bool send(T item) {
    std::list<std::shared_ptr<detail::Waiter<>>> woken;
    {
      std::lock_guard guard(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(item));
      woken = core_->waiters.take_all();
    }
    for (auto& waiter : woken) waiter->complete({});
    return true;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  // The next item; none once the queue is empty and every sender gone.
  std::optional<T> try_recv() {
    std::lock_guard guard(core_->mutex);
    return pop_locked();
  }
  bool closed() const {
    std::lock_guard guard(core_->mutex);
    return core_->senders == 0 && core_->items.empty();
  }
  // The next item, waiting for one; none at the end. An item is taken only when returned.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto core = core_;
    while (true) {
      {
        std::lock_guard guard(core->mutex);
        if (auto item = pop_locked()) co_return item;
        if (core->senders == 0) co_return std::nullopt;
      }
      auto [ec] = co_await detail::wait_on<>(core, &detail::QueueCore<T>::waiters,
                                             [&core]() -> std::optional<std::tuple<>> {
                                               if (!core->items.empty() || core->senders == 0) {
                                                 return std::tuple<>();
                                               }
                                               return std::nullopt;
                                             });
      detail::throw_if_error(ec);
    }
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  void release() noexcept {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_.reset();
  }
  std::optional<T> pop_locked() {
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace trov_common::webrtc
