#pragma once

// The keyboard key of the IPC protocol: 80 named keys, a layout character or a raw key code.
// Kept below the message model so the input libraries can name keys too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trov_common::input {

// In wire index order; the function keys stand in text order (F1, F10, F11, F12, F2, ...).
enum class InputKeyKind : std::uint8_t {
  Alt,
  Backspace,
  CapsLock,
  Command,
  Control,
  Delete,
  DownArrow,
  End,
  Escape,
  F1,
  F10,
  F11,
  F12,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  Home,
  LeftArrow,
  Meta,
  Option,
  PageDown,
  PageUp,
  Return,
  RightArrow,
  Shift,
  Space,
  Super,
  Tab,
  UpArrow,
  Windows,
  Numpad0,
  Numpad1,
  Numpad2,
  Numpad3,
  Numpad4,
  Numpad5,
  Numpad6,
  Numpad7,
  Numpad8,
  Numpad9,
  Cancel,
  Clear,
  Pause,
  Kana,
  Hangul,
  Junja,
  Final,
  Hanja,
  Kanji,
  Convert,
  Select,
  Print,
  Execute,
  Snapshot,
  Insert,
  Help,
  Sleep,
  Separator,
  VolumeUp,
  VolumeDown,
  Mute,
  Scroll,
  NumLock,
  RWin,
  Apps,
  Multiply,
  Add,
  Subtract,
  Decimal,
  Divide,
  Equals,
  NumpadEnter,
  RightShift,
  RightControl,
  RightAlt,
  Layout,  // carries a character
  Raw,     // carries a 16-bit key code
};

inline constexpr std::size_t kInputKeyCount = 82;

// The variant names, in index order.
inline constexpr std::array<std::string_view, kInputKeyCount> kInputKeyNames{
    "Alt",        "Backspace",    "CapsLock", "Command", "Control",  "Delete",  "DownArrow",
    "End",        "Escape",       "F1",       "F10",     "F11",      "F12",     "F2",
    "F3",         "F4",           "F5",       "F6",      "F7",       "F8",      "F9",
    "Home",       "LeftArrow",    "Meta",     "Option",  "PageDown", "PageUp",  "Return",
    "RightArrow", "Shift",        "Space",    "Super",   "Tab",      "UpArrow", "Windows",
    "Numpad0",    "Numpad1",      "Numpad2",  "Numpad3", "Numpad4",  "Numpad5", "Numpad6",
    "Numpad7",    "Numpad8",      "Numpad9",  "Cancel",  "Clear",    "Pause",   "Kana",
    "Hangul",     "Junja",        "Final",    "Hanja",   "Kanji",    "Convert", "Select",
    "Print",      "Execute",      "Snapshot", "Insert",  "Help",     "Sleep",   "Separator",
    "VolumeUp",   "VolumeDown",   "Mute",     "Scroll",  "NumLock",  "RWin",    "Apps",
    "Multiply",   "Add",          "Subtract", "Decimal", "Divide",   "Equals",  "NumpadEnter",
    "RightShift", "RightControl", "RightAlt", "Layout",  "Raw"};
static_assert(static_cast<std::size_t>(InputKeyKind::Raw) + 1 == kInputKeyCount);

// One key. `character` matters only for Layout and `code` only for Raw; equality ignores
// the field a kind does not use.
struct InputKey {
  InputKeyKind kind = InputKeyKind::Alt;
  char32_t character = 0;
  std::uint16_t code = 0;

  // A key without content (any kind but Layout and Raw).
  static constexpr InputKey named(InputKeyKind k) { return InputKey{k, 0, 0}; }
  // A layout key for one Unicode scalar value.
  static constexpr InputKey layout(char32_t c) { return InputKey{InputKeyKind::Layout, c, 0}; }
  // A raw platform key code.
  static constexpr InputKey raw(std::uint16_t c) { return InputKey{InputKeyKind::Raw, 0, c}; }

  friend constexpr bool operator==(const InputKey& a, const InputKey& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == InputKeyKind::Layout) return a.character == b.character;
    if (a.kind == InputKeyKind::Raw) return a.code == b.code;
    return true;
  }
};

}  // namespace trov_common::input
