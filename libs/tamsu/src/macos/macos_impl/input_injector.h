#pragma once

// The one process-wide input injector: its event source, layout cache and flag settings, and
// the key-code lookups that need them. Every use holds the injector's lock
// (with_input_injector); any thread may take it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/tamsu/src/macos/macos_impl/keycodes.h"
#include "libs/trov_common/src/input/input_key.h"
#include "libs/trov_common/src/platform/events.h"

namespace tamsu::macos::macos_impl {

// The marker written into event field 42 of every keyboard event posted here, which the
// privacy-mode tap lets through.
inline constexpr std::int64_t kInjectedEventUserData = 100;
inline constexpr std::uint32_t kDefaultDoubleClickIntervalMs = 500;

// What the injector needs of the platform.
class InjectionPlatform {
 public:
  virtual ~InjectionPlatform() = default;
  virtual trov_common::platform::events::EventSystem& events() = 0;
  virtual InputSources& input_sources() = 0;
  // The system's double-click interval in seconds; none when it cannot be asked.
  virtual std::optional<double> double_click_interval() = 0;
};

struct InputInjector {
  explicit InputInjector(std::shared_ptr<InjectionPlatform> platform);

  std::shared_ptr<InjectionPlatform> platform;
  std::shared_ptr<trov_common::platform::events::EventSource> event_source;
  std::optional<std::chrono::steady_clock::time_point> last_click_time;
  std::map<std::string, CharKeyMap> layout_cache;
  std::uint64_t click_counter = 1;
  std::uint64_t modifier_flags = 0;
  std::uint32_t double_click_interval_ms = kDefaultDoubleClickIntervalMs;
  bool ignore_flags = false;
};

// Runs `use` with the process-wide injector locked, creating it on first use.
void with_input_injector(const std::function<void(InputInjector&)>& use);

// The platform the process-wide injector is made with (the display's, here).
std::shared_ptr<InjectionPlatform> default_injection_platform();

// Replaces the process-wide injector by one made with `platform` (none: made again on next use).
void ResetInputInjectorForTesting(std::shared_ptr<InjectionPlatform> platform);

// The key code of `key`; Layout goes through layout_keycode_for_char, Raw is its code.
std::uint16_t mac_keycode_for_key(InputInjector& injector, const trov_common::input::InputKey& key);

// The key code that types `ch` in the current layout, the ANSI table as fallback; caches one
// map per input-source id.
std::uint16_t layout_keycode_for_char(InputInjector& injector, char32_t ch);

// Sets the flags (unless `ignore_flags`; for key code 103 only non-zero flags), marks the event
// as injected and posts it at the HID tap.
void post_marked_key_event(trov_common::platform::events::EventSystem& events, std::uint64_t flags,
                           bool ignore_flags, trov_common::platform::events::Event event,
                           std::uint16_t key_code);

}  // namespace tamsu::macos::macos_impl
