#pragma once

// Key codes of the platform's keyboard (macOS virtual key codes): the protocol's named keys,
// the ANSI table of characters 39 to 122, and the character map of a keyboard layout. Pure
// tables and functions; any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/trov_common/src/input/input_key.h"

namespace tamsu::macos::macos_impl {

inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;

// The code of a named key; kNoKeyCode for keys without one. Layout and Raw are the caller's.
std::uint16_t mac_keycode_for_named_key(trov_common::input::InputKeyKind kind);

// Key codes of the ANSI keyboard for code points 39 to 122, indexed by code point - 39.
inline constexpr std::size_t kAnsiFirst = 39;
const std::array<std::uint16_t, 84>& ansi_keycode_table();
// The ANSI code of `ch`; kNoKeyCode outside 39 to 122.
std::uint16_t ansi_keycode_for_char(char32_t ch);

// One keyboard layout's key translation (UCKeyTranslate with the keyboard type in use).
class KeyLayout {
 public:
  virtual ~KeyLayout() = default;
  // The UTF-16 units (at most 4) key `key_code` types with no modifier held, display action;
  // `dead_key_state` carries dead-key state from one call to the next.
  virtual std::u16string translate(std::uint16_t key_code, std::uint32_t& dead_key_state) const = 0;
};

// One text input source: its layout data (none when it has no Unicode layout) and its id
// (none when it has none).
struct InputSource {
  std::shared_ptr<const KeyLayout> layout;
  std::optional<std::string> id;
};

// The current input sources the layout lookup tries, in this order.
class InputSources {
 public:
  virtual ~InputSources() = default;
  virtual std::optional<InputSource> current_keyboard() = 0;
  virtual std::optional<InputSource> current_keyboard_layout() = 0;
  virtual std::optional<InputSource> current_ascii_capable_layout() = 0;
};

using CharKeyMap = std::unordered_map<char32_t, std::uint16_t>;

// The character each key code 0 to 127 types in `layout`; the highest code wins a character.
// Logs "Create keyboard map for {}".
CharKeyMap build_char_keycode_map(std::string_view layout_id, const KeyLayout& layout);

// Whether an input-source id text is usable: present, under 255 bytes and valid UTF-8.
bool usable_input_source_id(const std::optional<std::string>& id);

}  // namespace tamsu::macos::macos_impl
