/*
 * Limits how many file requests run at once and keeps their blocking work off the event loop. A
 * caller takes a permit, then hands it to run_attachment_request_blocking, which packs it with the
 * request into a job on a shared queue. Detached threads take jobs in order, run them, free the
 * permit and post the reply to the caller's executor through a Completion. The permits are counted
 * in one atomic, while the queue, the thread count and the test task share the Workers mutex.
 */
#include "src/global_chat/attachment_workers.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/thread/thread.h"
#include "src/global_chat/attachments/offers.h"
#include "src/global_chat/local_attachments.h"

namespace corvend_remote::global_chat {
namespace {

namespace asio = boost::asio;
using trov_common::json::JsonValue;

constexpr char kLogTarget[] = "corvend_remote::global_chat";
// How often a waiting request looks for a freed slot.
constexpr std::chrono::milliseconds kSlotPoll{5};

// Goes up only in try_take_attachment_permit and down only in AttachmentPermit::release.
std::atomic<std::size_t> g_in_use{0};

using Task = std::function<JsonValue(const std::string&, const std::string&)>;

// The lock guards every other member; wake is signalled once for each queued job.
struct Workers {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t started = 0;
  Task test_task;
};

// Never freed, because the detached threads may still wait on its mutex and condition while the
// process exits.
Workers& workers() {
  static Workers* w = new Workers();
  return *w;
}

void work_loop() {
  Workers& w = workers();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(w.lock);
      // The condition is tested before sleeping as well, so a job queued while both workers were
      // busy is not missed.
      w.wake.wait(guard, [&] { return !w.queue.empty(); });
      job = std::move(w.queue.front());
      w.queue.pop_front();
    }
    // Runs outside the lock, so the other worker and new submits go on meanwhile.
    job();
  }
}

// Queues `job`, starting the workers on first use. False when no worker could start.
bool submit(std::function<void()> job) {
  Workers& w = workers();
  std::lock_guard guard(w.lock);
  // A thread started here blocks on the lock until submit returns. If only one can start, it
  // serves the queue alone and the next submit tries again for the second.
  while (w.started < kAttachmentRequestSlots) {
    auto spawned = trov_common::thread::spawn_detached(work_loop);
    if (!spawned) {
      LOG_DEBUG(kLogTarget, "Failed to start an attachment worker: {}", spawned.error().message);
      break;
    }
    ++w.started;
  }
  if (w.started == 0) return false;
  w.queue.push_back(std::move(job));
  w.wake.notify_one();
  return true;
}

// Delivers one reply to the waiting coroutine on its loop; a job dropped without a reply
// delivers "unavailable".
template <class Handler>
struct Completion {
  explicit Completion(Handler h) : handler(std::move(h)) {}
  Completion(const Completion&) = delete;
  // Covers a job destroyed unrun, as when submit finds no worker; without it the coroutine would
  // wait forever.
  ~Completion() {
    if (!done) complete(attachments::attachment_error_reply(attachments::kUnavailable));
  }
  void complete(JsonValue reply) {
    done = true;
    // Read before the handler is moved into the posted function, which leaves the member empty.
    // Posting, rather than calling, keeps the coroutine off the worker thread.
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [h = std::move(handler), r = std::move(reply)]() mutable {
      std::move(h)(std::move(r));
    });
  }
  Handler handler;
  bool done = false;
};

}  // namespace

AttachmentPermit& AttachmentPermit::operator=(AttachmentPermit&& other) noexcept {
  // Without this test a self-assignment would give its own slot away.
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

// Clearing held_ makes a second call harmless: the job releases early and the destructor calls
// this again.
void AttachmentPermit::release() noexcept {
  if (held_) g_in_use.fetch_sub(1);
  held_ = false;
}

std::optional<AttachmentPermit> try_take_attachment_permit() noexcept {
  std::size_t used = g_in_use.load();
  while (used < kAttachmentRequestSlots) {
    // A failed exchange reloads `used`, so the limit is tested afresh. If two callers race from 1,
    // one moves the count to 2 and the other then sees 2 and gets none.
    if (g_in_use.compare_exchange_weak(used, used + 1)) {
      AttachmentPermit permit;
      permit.held_ = true;
      return permit;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::optional<AttachmentPermit>> take_attachment_permit(
    std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Tried before the deadline is looked at, so even a zero wait gets one attempt.
    if (auto permit = try_take_attachment_permit()) co_return permit;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    // The last sleep is cut to the deadline and followed by one more try: a wait of 12 ms tries at
    // about 0, 5, 10 and 12 ms.
    timer.expires_at(std::min(deadline, now + kSlotPoll));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<JsonValue> run_attachment_request_blocking(std::string command, std::string value,
                                                           AttachmentPermit permit) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(JsonValue)>(
      [&](auto handler) {
        using H = decltype(handler);
        // Shared because std::function needs a copyable job and a Completion is not; the permit
        // below is shared for the same reason.
        auto completion = std::make_shared<Completion<H>>(std::move(handler));
        Task task;
        {
          std::lock_guard guard(workers().lock);
          // Copied when the request is made, so a later change of the test task does not affect a
          // job already queued.
          task = workers().test_task;
        }
        // The permit moves with the job and is freed when the job ends, before its reply
        // is posted, so at most two jobs ever run.
        auto job = [completion, task = std::move(task), command = std::move(command),
                    value = std::move(value),
                    permit = std::make_shared<AttachmentPermit>(std::move(permit))]() mutable {
          JsonValue reply = attachments::attachment_error_reply(attachments::kUnavailable);
          try {
            reply = task ? task(command, value) : handle_local_attachment_request(command, value);
          } catch (...) {
            // Answered "unavailable" below.
          }
          permit->release();
          completion->complete(std::move(reply));
        };
        // The result can be ignored: a refused job is destroyed, which frees its permit and
        // answers through the Completion.
        submit(std::move(job));
      },
      asio::use_awaitable);
}

std::size_t attachment_permits_in_use() noexcept { return g_in_use.load(); }

void SetAttachmentTaskForTesting(Task task) {
  std::lock_guard guard(workers().lock);
  workers().test_task = std::move(task);
}

}  // namespace corvend_remote::global_chat
