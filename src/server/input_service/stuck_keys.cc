/*
 * Remembers when each injected key went down and posts key-ups for keys held too long or left over
 * at exit. A release pass picks the due keys and takes them out of one mutex-guarded table, then
 * hands them to the main queue, where raw keys go through the simulation path and numbered ones
 * through the input injector. The mutex is not recursive, so code holding it must not call now()
 * or record_key_state().
 */
#include "src/server/input_service/stuck_keys.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/quorl/src/macos/simulate/simulate.h"
#include "libs/tamsu/src/macos/macos_impl/input_injector.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/platform/main_queue.h"
#include "src/server/input_service/control_keys.h"

namespace corvend_remote::server::input_service {
namespace {

using Clock = std::chrono::steady_clock;
namespace tamsu_impl = tamsu::macos::macos_impl;
namespace sim = quorl::macos::simulate;

constexpr char kLogTarget[] = "corvend_remote::server::input_service";

struct PressedTable {
  std::mutex mutex;
  std::map<PressedKey, Clock::time_point> keys;
  std::function<Clock::time_point()> clock;
};

PressedTable& pressed() {
  // Never destroyed, so calls made late in process exit still find a live mutex.
  static PressedTable* const t = new PressedTable();
  return *t;
}

std::atomic<bool> g_fixed_at_exit{false};

Clock::time_point now() {
  PressedTable& t = pressed();
  std::function<Clock::time_point()> clock;
  {
    std::lock_guard lock(t.mutex);
    // Copied out so that the clock function runs without the mutex held.
    clock = t.clock;
  }
  return clock ? clock() : Clock::now();
}

// The keys due for release, already removed from the table, in table order.
std::vector<PressedKey> take_due_keys(bool force) {
  std::map<PressedKey, Clock::time_point> copy;
  {
    PressedTable& t = pressed();
    std::lock_guard lock(t.mutex);
    if (t.keys.empty()) return {};
    // The loop below works on a copy because record_key_state locks the mutex and erases from the
    // real map.
    copy = t.keys;
  }
  const Clock::time_point at = now();
  std::vector<PressedKey> due;
  for (const auto& [key, pressed_at] : copy) {
    // A press time later than now counts as age 0. Ages are cut to whole milliseconds, so
    // 359,999.9 ms is not yet due and 360,000 ms is.
    const auto age = at < pressed_at
                         ? std::chrono::milliseconds(0)
                         : std::chrono::duration_cast<std::chrono::milliseconds>(at - pressed_at);
    if (force || age >= kReleaseAge) {
      record_key_state(key, false);
      due.push_back(key);
    }
  }
  return due;
}

// Expects a number above kKeyNumberLimit, so the subtraction cannot go below zero: 10096 gives 97,
// the letter a. Surrogates and results past 0x10FFFF give 0.
char32_t character_of(std::uint64_t number) {
  const auto c = static_cast<std::uint32_t>(number - kCharacterOffset);
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return c;
}

}  // namespace

void record_key_state(const PressedKey& key, bool down) {
  // Read before locking, since now() takes the same mutex.
  const Clock::time_point at = down ? now() : Clock::time_point{};
  PressedTable& t = pressed();
  std::lock_guard lock(t.mutex);
  if (down) {
    // A repeated press restarts the key's age.
    t.keys.insert_or_assign(key, at);
  } else {
    t.keys.erase(key);
  }
}

void release_stuck_keys(bool force) {
  for (const PressedKey& key : take_due_keys(force)) {
    trov_common::platform::main_queue().async([key] { release_key_on_main_queue(key); });
  }
}

void fix_key_down_timeout_at_exit() {
  // Later or concurrent callers return at once, without waiting for the first to finish.
  if (g_fixed_at_exit.exchange(true)) return;
  const std::vector<PressedKey> due = take_due_keys(true);
  if (!due.empty()) {
    // The process may end right after this returns, so the key-ups cannot wait in the queue.
    auto post_all = [due] {
      // Uses the lambda's own copy of the keys, which the queued fallback may need after this
      // function has returned.
      for (const PressedKey& key : due) release_key_on_main_queue(key);
    };
    auto& queue = trov_common::platform::main_queue();
    // A synchronous call from the thread that serves the queue would wait for itself, so that case
    // posts inline.
    if (trov_common::platform::is_main_thread() || queue.on_serving_thread()) {
      post_all();
    } else if (!queue.sync(post_all)) {
      // No loop serves the main thread now; a later one still posts them.
      queue.async(post_all);
    }
  }
  LOG_INFO(kLogTarget, "fix_key_down_timeout_at_exit");
}

void release_key_on_main_queue(const PressedKey& key) {
  InputKey input_key;
  if (const auto* raw = std::get_if<SimRawKey>(&key)) {
    sim::simulate_key_release(sim::SimKeyRelease{sim::SimKey::raw(raw->kind, raw->code)});
    return;
  }
  const std::uint64_t number = std::get<KeyNumber>(key).number;
  if (number <= kKeyNumberLimit) {
    const auto& table = control_key_table();
    auto it = number <= 0x7FFFFFFF ? table.find(static_cast<std::int32_t>(number)) : table.end();
    // Numbers 0 and 76 to 9998 name no key, and nothing is posted for them.
    if (it == table.end()) return;
    input_key = it->second;
  } else {
    input_key = InputKey::layout(character_of(number));
  }
  tamsu_impl::with_input_injector([&](tamsu_impl::InputInjector& injector) {
    const std::uint16_t code = tamsu_impl::mac_keycode_for_key(injector, input_key);
    if (!injector.event_source || !injector.platform) return;
    std::optional<trov_common::platform::events::Event> event =
        injector.event_source->keyboard_event(code, false);
    if (!event) return;
    tamsu_impl::post_marked_key_event(injector.platform->events(), injector.modifier_flags,
                                      injector.ignore_flags, std::move(*event), code);
  });
  LOG_DEBUG(kLogTarget, "Fixed {} timeout", input_key_debug_fmt(input_key));
}

std::map<PressedKey, Clock::time_point> pressed_keys_snapshot() {
  PressedTable& t = pressed();
  std::lock_guard lock(t.mutex);
  return t.keys;
}

void SetKeyClockForTesting(std::function<Clock::time_point()> clock) {
  PressedTable& t = pressed();
  std::lock_guard lock(t.mutex);
  t.clock = std::move(clock);
}

// A clock set by SetKeyClockForTesting stays in place.
void ResetStuckKeysForTesting() {
  {
    PressedTable& t = pressed();
    std::lock_guard lock(t.mutex);
    t.keys.clear();
  }
  g_fixed_at_exit = false;
}

}  // namespace corvend_remote::server::input_service
