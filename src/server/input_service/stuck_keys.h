#pragma once

// Keys held down by injected input, and their release: after six minutes, or all of them when
// the session closes. Key-ups are posted on the main thread (the main queue). Any thread may
// call these.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <variant>

namespace corvend_remote::server::input_service {

// A raw key of the simulation path (kind 4: a macOS key code).
struct SimRawKey {
  std::uint16_t kind = 0;
  std::uint16_t code = 0;
  auto operator<=>(const SimRawKey&) const = default;
};
// A control-key number up to 9998, or 9999 plus a character's code point.
struct KeyNumber {
  std::uint64_t number = 0;
  auto operator<=>(const KeyNumber&) const = default;
};
using PressedKey = std::variant<SimRawKey, KeyNumber>;

inline constexpr std::uint64_t kKeyNumberLimit = 9998;
inline constexpr std::uint64_t kCharacterOffset = 9999;
inline constexpr std::chrono::milliseconds kReleaseAge{360'000};

// Marks `key` as pressed now (down) or forgets it (up).
void record_key_state(const PressedKey& key, bool down);

// Releases keys held for kReleaseAge or more (every key with `force`); each key leaves the
// table before its key-up is queued on the main queue.
void release_stuck_keys(bool force);

// Once per process: releases every held key, posting the key-ups before it returns (inline on
// the main thread, else synchronously on the main queue), and logs
// "fix_key_down_timeout_at_exit".
void fix_key_down_timeout_at_exit();

// The key-up of one released key; runs on the main thread.
void release_key_on_main_queue(const PressedKey& key);

// A copy of the held keys.
std::map<PressedKey, std::chrono::steady_clock::time_point> pressed_keys_snapshot();

// Replaces the monotonic clock of press times and ages (empty: the real clock).
void SetKeyClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);
// Empties the table and re-arms the once-per-process release.
void ResetStuckKeysForTesting();

}  // namespace corvend_remote::server::input_service
