/*
 * Gives an injector a platform whose input sources, double-click interval and event system are
 * plain public members, so a test sets what each query returns and reads back what was posted.
 */
#pragma once

// Keyboard layouts and input sources for tests: a layout is a table from key code to the
// UTF-16 units the key types; each lookup through the sources is counted.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "libs/tamsu/src/macos/macos_impl/input_injector.h"
#include "libs/tamsu/src/macos/macos_impl/keycodes.h"
#include "tests/libs/trov_common/platform/fake_events.h"

namespace tamsu::macos::macos_impl {

class TableLayout : public KeyLayout {
 public:
  explicit TableLayout(std::map<std::uint16_t, std::u16string> keys) : keys_(std::move(keys)) {}
  // A key outside the table types nothing, which is an empty string and not an error. The state
  // argument is left untouched, so each call is independent of the one before.
  std::u16string translate(std::uint16_t key_code, std::uint32_t&) const override {
    auto it = keys_.find(key_code);
    return it == keys_.end() ? std::u16string() : it->second;
  }

 private:
  std::map<std::uint16_t, std::u16string> keys_;
};

class FakeInputSources : public InputSources {
 public:
  std::optional<InputSource> keyboard;
  std::optional<InputSource> keyboard_layout;
  std::optional<InputSource> ascii_capable;
  // Goes up in current_keyboard() only; zero shows that a character was resolved without asking
  // for the current keyboard.
  int lookups = 0;

  std::optional<InputSource> current_keyboard() override {
    ++lookups;
    return keyboard;
  }
  std::optional<InputSource> current_keyboard_layout() override { return keyboard_layout; }
  std::optional<InputSource> current_ascii_capable_layout() override { return ascii_capable; }
};

class FakeInjectionPlatform : public InjectionPlatform {
 public:
  trov_common::platform::events::RecordingEventSystem event_system;
  FakeInputSources sources;
  // In seconds; empty stands for a platform that can't tell.
  std::optional<double> double_click;

  trov_common::platform::events::EventSystem& events() override { return event_system; }
  InputSources& input_sources() override { return sources; }
  std::optional<double> double_click_interval() override { return double_click; }
};

}  // namespace tamsu::macos::macos_impl
