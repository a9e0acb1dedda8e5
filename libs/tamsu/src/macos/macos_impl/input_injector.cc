/*
 * Keeps one injector for the process and resolves keys to macOS key codes for it.
 * with_input_injector creates the injector on first use and runs the caller's function under the
 * holder's lock, which also guards the layout cache. Within such a call, mac_keycode_for_key picks
 * the code by key kind, and post_marked_key_event tags and sends an event built by the caller.
 */
#include "libs/tamsu/src/macos/macos_impl/input_injector.h"

#include <mutex>
#include <utility>

#include "libs/trov_common/src/log/log.h"

namespace tamsu::macos::macos_impl {
namespace {

namespace ev = trov_common::platform::events;
using trov_common::input::InputKey;
using trov_common::input::InputKeyKind;

constexpr char kLogTarget[] = "tamsu::macos::macos_impl";

struct InjectorHolder {
  std::mutex mutex;
  std::unique_ptr<InputInjector> injector;
  std::shared_ptr<InjectionPlatform> platform_for_testing;
};

InjectorHolder& holder() {
  static InjectorHolder* const h = new InjectorHolder();
  return *h;
}

// The input source the layout lookup uses: the first of the three with layout data.
std::optional<InputSource> layout_source(InputSources& sources) {
  if (auto s = sources.current_keyboard(); s && s->layout) return s;
  if (auto s = sources.current_keyboard_layout(); s && s->layout) return s;
  if (auto s = sources.current_ascii_capable_layout(); s && s->layout) return s;
  return std::nullopt;
}

}  // namespace

InputInjector::InputInjector(std::shared_ptr<InjectionPlatform> p) : platform(std::move(p)) {
  // A null platform leaves event_source null and the default interval in place.
  if (!platform) return;
  if (const std::optional<double> seconds = platform->double_click_interval();
      seconds && *seconds > 0) {
    // Seconds to whole milliseconds: 0.5 becomes 500.
    double_click_interval_ms = static_cast<std::uint32_t>(*seconds * 1000);
    LOG_INFO(kLogTarget, "double click interval: {}ms", double_click_interval_ms);
  }
  event_source = platform->events().create_source(ev::SourceState::kCombinedSession);
}

// The lock is not recursive and is held while `use` runs, so `use` must not call this function
// again. The reference should not be kept afterwards, since a reset destroys the injector.
void with_input_injector(const std::function<void(InputInjector&)>& use) {
  InjectorHolder& h = holder();
  std::lock_guard lock(h.mutex);
  if (!h.injector) {
    h.injector = std::make_unique<InputInjector>(
        h.platform_for_testing ? h.platform_for_testing : default_injection_platform());
  }
  use(*h.injector);
}

void ResetInputInjectorForTesting(std::shared_ptr<InjectionPlatform> platform) {
  InjectorHolder& h = holder();
  std::lock_guard lock(h.mutex);
  h.injector.reset();
  h.platform_for_testing = std::move(platform);
}

std::uint16_t layout_keycode_for_char(InputInjector& injector, char32_t ch) {
  // These take the ANSI code whatever the layout says: '1' gives 18 even if the layout map names
  // another key.
  if (ch == '-' || ch == '.' || ch == '/' || ch == '=' || (ch >= '0' && ch <= '9')) {
    return ansi_keycode_for_char(ch);
  }
  if (injector.platform) {
    std::optional<InputSource> source = layout_source(injector.platform->input_sources());
    if (source && usable_input_source_id(source->id)) {
      // The current source is asked on each call, but its map is built once per id; a layout that
      // changes under the same id keeps the old map.
      auto cached = injector.layout_cache.find(*source->id);
      if (cached == injector.layout_cache.end()) {
        cached =
            injector.layout_cache
                .insert_or_assign(*source->id, build_char_keycode_map(*source->id, *source->layout))
                .first;
      }
      if (auto hit = cached->second.find(ch); hit != cached->second.end()) return hit->second;
    }
  }
  return ansi_keycode_for_char(ch);
}

std::uint16_t mac_keycode_for_key(InputInjector& injector, const InputKey& key) {
  switch (key.kind) {
    case InputKeyKind::Layout:
      return layout_keycode_for_char(injector, key.character);
    case InputKeyKind::Raw:
      return key.code;
    default:
      return mac_keycode_for_named_key(key.kind);
  }
}

void post_marked_key_event(ev::EventSystem& events, std::uint64_t flags, bool ignore_flags,
                           ev::Event event, std::uint16_t key_code) {
  // With key code 103 and flags of 0, the event keeps the flags it came with.
  if (!ignore_flags && (key_code != 103 || flags != 0)) event.flags = flags;
  event.fields[ev::kFieldSourceUserData] = kInjectedEventUserData;
  events.post(ev::TapLocation::kHid, event);
}

}  // namespace tamsu::macos::macos_impl
