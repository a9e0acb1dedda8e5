#include "src/global_chat/chat_watch.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvend_remote::global_chat {

namespace asio = boost::asio;

// Where a notify finds a waiting receiver: its loop, and the timer its current wait sleeps
// on. The timer lives in the waiting coroutine's frame, never beyond its loop; `timer` is
// read and written on that loop only.
struct ChatWatchReceiver::Slot {
  asio::any_io_executor executor;  // guarded by the core's lock
  asio::steady_timer* timer = nullptr;
};

struct ChatWatch::Core {
  mutable std::mutex lock;
  std::uint64_t version = 0;
  // Receivers armed for a wake-up; a notify posts to each and disarms it. Entries are
  // removed, under the lock, by the receiver before it goes, so a posted wake-up only ever
  // reaches a loop whose receiver still existed when it was posted.
  std::list<std::weak_ptr<ChatWatchReceiver::Slot>> armed;
};

namespace {

ChatWatch::Core& core() {
  // Never destroyed: the channel outlives every receiver, also during process exit.
  static ChatWatch::Core* c = new ChatWatch::Core();
  return *c;
}

void disarm(ChatWatch::Core& c, const ChatWatchReceiver::Slot* slot) {
  c.armed.remove_if([slot](const std::weak_ptr<ChatWatchReceiver::Slot>& w) {
    auto s = w.lock();
    return !s || s.get() == slot;
  });
}

}  // namespace

void ChatWatch::notify() {
  std::lock_guard guard(core_.lock);
  ++core_.version;
  for (auto& weak : core_.armed) {
    auto slot = weak.lock();
    if (!slot) continue;
    // Posting never runs the handler inline, so this is safe under the lock; the handler
    // runs on the receiver's loop, where the timer lives.
    asio::post(slot->executor, [weak]() {
      if (auto s = weak.lock(); s && s->timer) s->timer->cancel();
    });
  }
  core_.armed.clear();
}

std::uint64_t ChatWatch::version() const {
  std::lock_guard guard(core_.lock);
  return core_.version;
}

ChatWatchReceiver ChatWatch::subscribe() {
  std::lock_guard guard(core_.lock);
  return ChatWatchReceiver(core_, core_.version);
}

ChatWatchReceiver::ChatWatchReceiver(ChatWatch::Core& core, std::uint64_t seen)
    : core_(&core), seen_(seen) {}

ChatWatchReceiver::ChatWatchReceiver(ChatWatchReceiver&& other) noexcept
    : core_(other.core_), seen_(other.seen_), slot_(std::move(other.slot_)) {}

ChatWatchReceiver::~ChatWatchReceiver() {
  if (!slot_) return;
  std::lock_guard guard(core_->lock);
  disarm(*core_, slot_.get());
}

bool ChatWatchReceiver::has_changed() {
  std::lock_guard guard(core_->lock);
  if (core_->version == seen_) return false;
  seen_ = core_->version;
  return true;
}

asio::awaitable<bool> ChatWatchReceiver::changed() {
  if (!slot_) slot_ = std::make_shared<Slot>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    // A wait that starts cancelled would throw out of the coroutine; answer it here instead.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return has_changed();
    }
    asio::steady_timer timer(executor, std::chrono::steady_clock::time_point::max());
    {
      std::lock_guard guard(core_->lock);
      disarm(*core_, slot_.get());
      if (core_->version != seen_) {
        seen_ = core_->version;
        co_return true;
      }
      slot_->executor = executor;
      core_->armed.push_back(slot_);
    }
    // A notify from here on posts its cancel to this loop, which runs it only once the wait
    // below has started. The timer is forgotten however the frame ends.
    slot_->timer = &timer;
    struct Forget {
      std::shared_ptr<Slot> slot;
      ~Forget() { slot->timer = nullptr; }
    } forget{slot_};
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
      std::lock_guard guard(core_->lock);
      disarm(*core_, slot_.get());
      if (core_->version == seen_) co_return false;
      seen_ = core_->version;
      co_return true;
    }
  }
}

ChatWatch chat_watch_sender() { return ChatWatch(core()); }

void notify_chat_watchers() { chat_watch_sender().notify(); }

}  // namespace corvend_remote::global_chat
