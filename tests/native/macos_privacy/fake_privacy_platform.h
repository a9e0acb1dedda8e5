/*
 * Replaces the displays, the event tap and the main run loop with plain data that a test can
 * script and inspect. Display calls read and change the `displays` map, while work meant for the
 * main thread waits in a queue until that thread calls pump or advance_to. Time stands still
 * unless a test moves it, so delays cost no real waiting. A main_sync from another thread blocks
 * until the main thread pumps, so a test that starts such a call has to keep pumping or clear
 * `serving` beforehand.
 */
#pragma once

// A scripted platform for the privacy-mode module: displays with gamma tables, a tap, a main
// queue the test thread pumps by hand on a settable clock, and the log lines. The thread that
// makes it is the main thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/macos_privacy/privacy_platform.h"

namespace macos_privacy {

// The default tables are a rising ramp whose blue differs from red and green, so a table that was
// blacked out and not put back is easy to tell.
struct FakeDisplay {
  std::optional<std::string> uuid;
  std::uint32_t capacity = 4;
  std::vector<float> red{0.1f, 0.4f, 0.7f, 1.0f};
  std::vector<float> green{0.1f, 0.4f, 0.7f, 1.0f};
  std::vector<float> blue{0.2f, 0.5f, 0.8f, 1.0f};
  bool read_fails = false;
  int failing_writes = 0;  // the next writes that fail with 1001

  // Goes by the length of red. write_gamma gives the three tables one length, and a test that
  // fills them by hand must do the same.
  bool is_black() const {
    for (std::size_t i = 0; i < red.size(); ++i) {
      if (red[i] != 0 || green[i] != 0 || blue[i] != 0) return false;
    }
    return true;
  }
};

class FakePrivacyPlatform : public PrivacyPlatform {
 public:
  // Keeps a plain pointer, so the platform has to outlive the tap. Its destructor clears
  // tap_alive, which is how tests see that the tap was released.
  struct Tap : EventTap {
    explicit Tap(FakePrivacyPlatform* p) : platform(p) {}
    ~Tap() override { platform->tap_alive = false; }
    void enable(bool on) override { platform->tap_enabled = on; }
    FakePrivacyPlatform* platform;
  };

  // Scripted state; touch only while no other thread uses the platform, or under `mutex`.
  std::recursive_mutex mutex;
  // Connected displays. An unplugged one leaves this list but may stay in `displays`, where its
  // tables can still be checked.
  std::vector<std::uint32_t> online;
  std::map<std::uint32_t, FakeDisplay> displays;
  bool tap_fails = false;
  bool tap_alive = false;
  bool tap_enabled = false;
  int taps_created = 0;
  TapCallback tap_callback;
  std::function<void(DisplayId, std::uint32_t)> reconfiguration;
  int color_sync_restores = 0;
  // Raised by listing displays, by gamma capacity, read and write calls, and by tap creation, even
  // when they fail. UUID lookups, registration and the colour restore leave it alone.
  int calls = 0;  // every display or tap call
  std::vector<std::string> lines;
  std::uint64_t now_ms = 1'000'000;
  bool serving = true;
  // Called on the calling thread when a main_sync is requested from another thread.
  std::function<void()> on_sync_request;

  std::thread::id main_thread = std::this_thread::get_id();

  std::vector<DisplayId> online_displays() override {
    std::lock_guard lock(mutex);
    ++calls;
    return online;
  }
  std::optional<std::string> display_uuid(DisplayId d) override {
    std::lock_guard lock(mutex);
    auto it = displays.find(d);
    return it == displays.end() ? std::nullopt : it->second.uuid;
  }
  std::uint32_t gamma_capacity(DisplayId d) override {
    std::lock_guard lock(mutex);
    ++calls;
    auto it = displays.find(d);
    return it == displays.end() ? 0 : it->second.capacity;
  }
  std::optional<GammaTables> read_gamma(DisplayId d, std::uint32_t capacity) override {
    std::lock_guard lock(mutex);
    ++calls;
    auto it = displays.find(d);
    if (it == displays.end() || it->second.read_fails) return std::nullopt;
    // Each vector gets `capacity` entries, and `samples` tells how many came from the stored
    // table: capacity 6 with a table of 4 gives two trailing zeros and samples 4.
    GammaTables t;
    t.red.assign(capacity, 0);
    t.green.assign(capacity, 0);
    t.blue.assign(capacity, 0);
    const std::size_t n = std::min<std::size_t>(capacity, it->second.red.size());
    for (std::size_t i = 0; i < n; ++i) {
      t.red[i] = it->second.red[i];
      t.green[i] = it->second.green[i];
      t.blue[i] = it->second.blue[i];
    }
    t.samples = static_cast<std::uint32_t>(n);
    return t;
  }
  std::int32_t write_gamma(DisplayId d, std::uint32_t samples, const float* r, const float* g,
                           const float* b) override {
    std::lock_guard lock(mutex);
    ++calls;
    auto it = displays.find(d);
    if (it == displays.end()) return 1001;
    // A failure uses up one count and leaves the tables unchanged: with 2, two writes fail and the
    // third succeeds.
    if (it->second.failing_writes > 0) {
      --it->second.failing_writes;
      return 1001;
    }
    it->second.red.assign(r, r + samples);
    it->second.green.assign(g, g + samples);
    it->second.blue.assign(b, b + samples);
    return 0;
  }
  void restore_color_sync_settings() override {
    std::lock_guard lock(mutex);
    ++color_sync_restores;
  }
  void register_reconfiguration(std::function<void(DisplayId, std::uint32_t)> cb) override {
    std::lock_guard lock(mutex);
    reconfiguration = std::move(cb);
  }
  void unregister_reconfiguration() override {
    std::lock_guard lock(mutex);
    reconfiguration = nullptr;
  }
  std::unique_ptr<EventTap> create_event_tap(std::uint64_t mask, TapCallback cb) override {
    // The tap must be created on the main thread. EXPECT_EQ is a gtest macro, so gtest has to be
    // included before this header.
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    EXPECT_EQ(mask, 0x0E400CFEu);
    std::lock_guard lock(mutex);
    ++calls;
    if (tap_fails) return nullptr;
    ++taps_created;
    tap_alive = true;
    tap_enabled = true;
    tap_callback = std::move(cb);
    return std::make_unique<Tap>(this);
  }

  bool is_main_thread() override { return std::this_thread::get_id() == main_thread; }
  bool main_sync(std::function<void()> work) override {
    if (is_main_thread()) {
      work();
      return true;
    }
    // Runs before the queue lock is taken, so the hook may wait for the main thread while that
    // thread uses the queue.
    if (on_sync_request) on_sync_request();
    std::unique_lock lock(queue_mutex_);
    if (!serving) return false;
    auto done = std::make_shared<bool>(false);
    queue_.push_back({now_ms_locked(), seq_++, [this, work, done] {
                        work();
                        // The flag is set under the lock the waiter holds while checking it, so
                        // the wake-up cannot fall between its check and its wait.
                        std::lock_guard inner(queue_mutex_);
                        *done = true;
                        queue_changed_.notify_all();
                      }});
    queue_changed_.notify_all();
    queue_changed_.wait(lock, [&] { return *done; });
    return true;
  }
  void main_async(std::function<void()> work) override { main_after(0, std::move(work)); }
  void main_after(std::uint32_t ms, std::function<void()> work) override {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back({now_ms_locked() + ms, seq_++, std::move(work)});
    queue_changed_.notify_all();
  }
  double now_seconds() override {
    std::lock_guard lock(mutex);
    return static_cast<double>(now_ms) / 1000.0;
  }
  void log(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }

  // Main thread: runs every item due by now, in time then queue order.
  void pump() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(queue_mutex_);
        auto due = queue_.end();
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (it->due > now_ms_locked()) continue;
          // Strictly earlier, so of two items with the same due time the one queued first runs
          // first.
          if (due == queue_.end() || it->due < due->due) due = it;
        }
        if (due == queue_.end()) return;
        work = std::move(due->work);
        queue_.erase(due);
      }
      // Runs after the item has left the queue and the lock is released, because the work may
      // queue more. A new item that is already due runs in this same pump.
      work();
    }
  }
  // Main thread: moves the clock to `target`, running each item at its own time.
  void advance_to(std::uint64_t target) {
    for (;;) {
      std::optional<std::uint64_t> next;
      {
        std::lock_guard lock(queue_mutex_);
        for (const auto& item : queue_) {
          if (item.due <= target && (!next || item.due < *next)) next = item.due;
        }
      }
      {
        std::lock_guard lock(mutex);
        // The max keeps an overdue item from turning the clock back.
        now_ms = next ? std::max(now_ms, *next) : target;
      }
      pump();
      if (!next) return;
    }
  }
  std::size_t queued() {
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
  }
  // Main thread: waits up to a second for work from another thread.
  void wait_for_work() {
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
  std::vector<std::string> take_lines() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }

 private:
  struct Item {
    std::uint64_t due;
    std::uint64_t seq;
    std::function<void()> work;
  };
  // Takes `mutex` while the caller holds queue_mutex_. No code may take the two in the opposite
  // order, or two threads could block each other.
  std::uint64_t now_ms_locked() {
    std::lock_guard lock(mutex);
    return now_ms;
  }
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Item> queue_;
  std::uint64_t seq_ = 0;
};

}  // namespace macos_privacy
