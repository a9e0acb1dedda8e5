/*
 * Maps named keys, ANSI characters and whole keyboard layouts to macOS key codes. Named keys and
 * ANSI characters are lookups in constant tables, with kNoKeyCode for a gap. For a layout,
 * build_char_keycode_map asks a KeyLayout what each key types and inverts the answers into a map
 * from character to key code.
 */
#include "libs/tamsu/src/macos/macos_impl/keycodes.h"

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/log/log.h"

namespace tamsu::macos::macos_impl {
namespace {

using trov_common::input::InputKeyKind;
using trov_common::input::kInputKeyCount;

constexpr char kLogTarget[] = "tamsu::macos::macos_impl";
constexpr std::uint16_t N = kNoKeyCode;

// By InputKeyKind, in variant order; Layout and Raw are computed.
constexpr std::array<std::uint16_t, kInputKeyCount> kNamedCodes{
    58,  51,  57,  55,  59, 117, 125, 119, 53,  122,  // Alt .. F1
    109, 103, 111, 120, 99, 118, 96,  97,  98,  100,  // F10 .. F8
    101, 115, 123, 55,  58, 121, 116, 36,  124, 56,   // F9 .. Shift
    49,  55,  48,  126, 55, 82,  83,  84,  85,  86,   // Space .. Numpad4
    87,  88,  89,  91,  92, N,   71,  N,   N,   N,    // Numpad5 .. Hangul
    N,   N,   N,   N,   N,  N,   N,   N,   105, N,    // Junja .. Insert
    114, N,   N,   72,  73, 74,  N,   71,  54,  N,    // Help .. Apps
    67,  69,  78,  65,  75, 81,  76,  60,  62,  61,   // Multiply .. RightAlt
    N,   N};                                          // Layout, Raw

// Slot i belongs to code point i + 39, so 'a' (97) sits at 58. Code points without a set call,
// among them the capitals, stay at N, because 0 is the code of 'a'.
constexpr std::array<std::uint16_t, 84> kAnsi = [] {
  std::array<std::uint16_t, 84> t{};
  for (auto& v : t) v = N;
  auto set = [&t](char32_t c, std::uint16_t code) { t[c - kAnsiFirst] = code; };
  set(39, 39), set(44, 43), set(45, 27), set(46, 47), set(47, 44), set(48, 29), set(49, 18);
  set(50, 19), set(51, 20), set(52, 21), set(53, 23), set(54, 22), set(55, 26), set(56, 28);
  set(57, 25), set(59, 41), set(61, 24), set(91, 33), set(92, 42), set(93, 30), set(96, 50);
  set('a', 0), set('b', 11), set('c', 8), set('d', 2), set('e', 14), set('f', 3), set('g', 5);
  set('h', 4), set('i', 34), set('j', 38), set('k', 40), set('l', 37), set('m', 46);
  set('n', 45), set('o', 31), set('p', 35), set('q', 12), set('r', 15), set('s', 1);
  set('t', 17), set('u', 32), set('v', 9), set('w', 13), set('x', 7), set('y', 16), set('z', 6);
  return t;
}();

// The first scalar value of UTF-16 `units`; none when they start ill-formed.
std::optional<char32_t> first_scalar(const std::u16string& units) {
  // The whole text must decode; one bad unit anywhere makes the key unusable.
  std::optional<char32_t> first;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which is U+1F600.
      // The extra increment of i skips the second unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (!first) first = c;
  }
  return first;
}

}  // namespace

std::uint16_t mac_keycode_for_named_key(InputKeyKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // The bounds check covers values cast from outside the enum.
  return index < kNamedCodes.size() ? kNamedCodes[index] : kNoKeyCode;
}

const std::array<std::uint16_t, 84>& ansi_keycode_table() { return kAnsi; }

std::uint16_t ansi_keycode_for_char(char32_t ch) {
  // The lower bound also keeps the subtraction below from wrapping around.
  if (ch < kAnsiFirst || ch > 122) return kNoKeyCode;
  return kAnsi[ch - kAnsiFirst];
}

CharKeyMap build_char_keycode_map(std::string_view layout_id, const KeyLayout& layout) {
  LOG_INFO(kLogTarget, "Create keyboard map for {}", layout_id);
  CharKeyMap map;
  // One state runs through the whole loop, so a layout that uses it can let one key affect the
  // next key's text.
  std::uint32_t dead_key_state = 0;
  for (std::uint16_t code = 0; code < 128; ++code) {
    std::u16string units = layout.translate(code, dead_key_state);
    // The cut can split a surrogate pair, in which case first_scalar rejects the text and the key
    // is left out.
    if (units.size() > 4) units.resize(4);
    if (units.empty()) continue;
    // Codes rise through the loop and assignment overwrites, so for a character typed by keys 18
    // and 83 the map ends with 83.
    if (const auto c = first_scalar(units)) map[*c] = code;
  }
  return map;
}

bool usable_input_source_id(const std::optional<std::string>& id) {
  // An id of 254 bytes passes and one of 255 does not; an empty id is accepted.
  return id && id->size() < 255 && trov_common::is_valid_utf8(*id);
}

}  // namespace tamsu::macos::macos_impl
