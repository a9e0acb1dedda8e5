#pragma once

// The simulation path: events described by value (SimEvent) turned into platform events and
// posted at a configured tap location. Without a configured location nothing is posted.
// simulate_key_release serialises on the simulation lock; any thread may call it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/platform/events.h"

namespace quorl::macos::simulate {

// The simulation path's key: variant numbers 0 to 144 name keys, 145 carries a key code and
// 146 a kind and a code (kind 4: a macOS key code).
struct SimKey {
  static constexpr std::uint32_t kCode = 145;
  static constexpr std::uint32_t kRaw = 146;
  std::uint32_t variant = 0;
  std::uint32_t code = 0;      // variant 145
  std::uint16_t raw_kind = 0;  // variant 146
  std::uint16_t raw_code = 0;

  static SimKey named(std::uint32_t number) { return SimKey{number, 0, 0, 0}; }
  static SimKey raw(std::uint16_t kind, std::uint16_t c) { return SimKey{kRaw, 0, kind, c}; }
};

// The key code of `key`: the table for named keys, the carried code for 145; none otherwise.
std::optional<std::uint16_t> mac_keycode_for_quorl_key(const SimKey& key);

struct SimKeyPress {
  SimKey key;
};
struct SimKeyRelease {
  SimKey key;
};
struct SimButtonPress {
  std::uint32_t button = 0;  // 0 left, 1 right
};
struct SimButtonRelease {
  std::uint32_t button = 0;
};
struct SimMouseMove {
  double x = 0;
  double y = 0;
};
struct SimWheel {
  std::int64_t delta_x = 0;
  std::int64_t delta_y = 0;
};
using SimEvent = std::variant<SimKeyPress, SimKeyRelease, SimButtonPress, SimButtonRelease,
                              SimMouseMove, SimWheel>;

// The simulation path's error.
struct SimulateError {
  static constexpr char kText[] = "Could not simulate event";
  static constexpr char kDebug[] = "SimulateError";
};

// Builds the platform event for `event` from `source`. Button events read the pointer location
// through a fresh HID-state source of `events`.
std::optional<trov_common::platform::events::Event> create_simulated_event(
    const SimEvent& event, std::shared_ptr<trov_common::platform::events::EventSource> source,
    trov_common::platform::events::EventSystem& events);

// Flags a key event keeps on release (key code dependent).
std::uint64_t release_flags(std::uint16_t key_code, std::uint64_t flags);

// Posts `event` at the configured location from the configured source; failures are dropped.
void simulate_key_release(const SimEvent& event);

// Where simulated events go; nothing configures it in the service.
struct SimulationSettings {
  std::optional<trov_common::platform::events::TapLocation> location;
  std::shared_ptr<trov_common::platform::events::EventSource> source;
  std::shared_ptr<trov_common::platform::events::EventSystem> events;
};
void SetSimulationSettingsForTesting(SimulationSettings settings);

}  // namespace quorl::macos::simulate
