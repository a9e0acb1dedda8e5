/*
 * Locks and permits move between coroutines as move-only tokens, each pointing at a shared core
 * whose plain mutex guards the counters and the wait list. The fast path takes a token at once.
 * Otherwise wait_on repeats the check under the mutex and queues the caller if it still fails.
 * Giving a token back serves queued waiters first, and they are completed only after the plain
 * mutex is released.
 */
#include "libs/trov_common/src/webrtc/async_primitives.h"

namespace trov_common::webrtc {

void AsyncMutex::Guard::unlock() noexcept {
  if (!core_) return;
  // Emptying core_ first makes a second unlock, or the destructor after it, a no-op.
  std::shared_ptr<Core> core = std::move(core_);
  std::shared_ptr<detail::Waiter<Guard>> next;
  {
    std::lock_guard guard(core->mutex);
    next = core->waiters.pop_front();
    if (!next) core->locked = false;
  }
  // The lock passes to the next waiter without being free in between.
  if (next) next->complete({}, Guard(std::move(core)));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard guard(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(core_);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto held = try_lock()) co_return std::move(*held);
  auto core = core_;
  auto [ec, held] = co_await detail::wait_on<Guard>(core, &Core::waiters,
                                                    [&core]() -> std::optional<std::tuple<Guard>> {
                                                      // Checked again because the holder may have unlocked
                                                      // since try_lock failed; queueing without this look
                                                      // could leave the waiter asleep beside a free lock.
                                                      if (core->locked) return std::nullopt;
                                                      core->locked = true;
                                                      return std::tuple<Guard>(Guard(core));
                                                    });
  detail::throw_if_error(ec);
  co_return std::move(held);
}

void AsyncSemaphore::Permit::release() noexcept {
  if (!core_ || count_ == 0) return;
  const std::shared_ptr<Core> core = std::move(core_);
  give_back(core, std::exchange(count_, 0));
}

void AsyncSemaphore::give_back(const std::shared_ptr<Core>& core, std::size_t count) noexcept {
  std::vector<std::shared_ptr<detail::Waiter<Permit>>> next;
  {
    std::lock_guard guard(core->mutex);
    core->available += count;
    // With 3 permits returned to none available and 2 waiters, both get one and 1 stays available.
    while (core->available > 0 && !core->waiters.waiters.empty()) {
      next.push_back(core->waiters.pop_front());
      --core->available;
    }
  }
  for (auto& waiter : next) waiter->complete({}, Permit(core, 1));
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard guard(core_->mutex);
  // Waiters come first, so a newcomer never overtakes them.
  if (core_->closed || core_->available == 0 || !core_->waiters.waiters.empty()) {
    return std::nullopt;
  }
  --core_->available;
  return Permit(core_, 1);
}

boost::asio::awaitable<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  auto core = core_;
  auto [ec, permit] = co_await detail::wait_on<Permit>(
      core, &Core::waiters, [&core]() -> std::optional<std::tuple<Permit>> {
        // An empty permit, with count 0, stands for closure here and in close(); acquire turns it
        // into the error below.
        if (core->closed) return std::tuple<Permit>();
        if (core->available == 0 || !core->waiters.waiters.empty()) return std::nullopt;
        --core->available;
        return std::tuple<Permit>(Permit(core, 1));
      });
  detail::throw_if_error(ec);
  if (permit.count() == 0) co_return fail(kSemaphoreClosed);
  co_return std::move(permit);
}

void AsyncSemaphore::close() {
  std::list<std::shared_ptr<detail::Waiter<Permit>>> woken;
  {
    std::lock_guard guard(core_->mutex);
    // Set in the same critical section that empties the list, so no acquire can queue afterwards
    // and wait for good.
    core_->closed = true;
    woken = core_->waiters.take_all();
  }
  for (auto& waiter : woken) waiter->complete({}, Permit());
}

std::size_t AsyncSemaphore::available_permits() const {
  std::lock_guard guard(core_->mutex);
  return core_->available;
}

}  // namespace trov_common::webrtc
