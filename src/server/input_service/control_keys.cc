/*
 * Maps control-key numbers to keys and renders keys as debug text. The constant array is the
 * source of a hash map that is built on first use and then shared read-only, so lookups need no
 * lock. The text side picks a name by the key's kind and adds the character, escaped, or the code
 * where the key carries one.
 */
#include "src/server/input_service/control_keys.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "libs/trov_common/src/base/utf8.h"

namespace corvend_remote::server::input_service {
namespace {

using K = InputKeyKind;

// In number order, except that the last three stand 75, 74, 73.
constexpr std::array<std::pair<std::int32_t, K>, 75> kControlKeys{{
    {1, K::Alt},        {2, K::Backspace},     {3, K::CapsLock},    {4, K::Control},
    {5, K::Delete},     {6, K::DownArrow},     {7, K::End},         {8, K::Escape},
    {9, K::F1},         {10, K::F10},          {11, K::F11},        {12, K::F12},
    {13, K::F2},        {14, K::F3},           {15, K::F4},         {16, K::F5},
    {17, K::F6},        {18, K::F7},           {19, K::F8},         {20, K::F9},
    {21, K::Home},      {22, K::LeftArrow},    {23, K::Meta},       {24, K::Option},
    {25, K::PageDown},  {26, K::PageUp},       {27, K::Return},     {28, K::RightArrow},
    {29, K::Shift},     {30, K::Space},        {31, K::Tab},        {32, K::UpArrow},
    {33, K::Numpad0},   {34, K::Numpad1},      {35, K::Numpad2},    {36, K::Numpad3},
    {37, K::Numpad4},   {38, K::Numpad5},      {39, K::Numpad6},    {40, K::Numpad7},
    {41, K::Numpad8},   {42, K::Numpad9},      {43, K::Cancel},     {44, K::Clear},
    {45, K::Alt},       {46, K::Pause},        {47, K::Kana},       {48, K::Hangul},
    {49, K::Junja},     {50, K::Final},        {51, K::Hanja},      {52, K::Kanji},
    {53, K::Convert},   {54, K::Select},       {55, K::Print},      {56, K::Execute},
    {57, K::Snapshot},  {58, K::Insert},       {59, K::Help},       {60, K::Sleep},
    {61, K::Separator}, {62, K::Scroll},       {63, K::NumLock},    {64, K::RWin},
    {65, K::Apps},      {66, K::Multiply},     {67, K::Add},        {68, K::Subtract},
    {69, K::Decimal},   {70, K::Divide},       {71, K::Equals},     {72, K::NumpadEnter},
    {75, K::RightAlt},  {74, K::RightControl}, {73, K::RightShift},
}};

// Escapes a character for use between single quotes, which is why a double quote passes through
// unchanged.
std::string char_debug(char32_t c) {
  switch (c) {
    case '\'':
      return "\\'";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case 0:
      return "\\0";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
    return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
  std::string out;
  trov_common::append_utf8(out, c);
  return out;
}

}  // namespace

const std::unordered_map<std::int32_t, InputKey>& control_key_table() {
  // The map is never deleted, so references to it stay valid even while static destructors run at
  // exit.
  static const auto* const table = [] {
    auto* map = new std::unordered_map<std::int32_t, InputKey>();
    map->reserve(kControlKeys.size());
    // Numbers are unique but keys are not: 1 and 45 both give Alt, so the map has no single
    // inverse.
    for (const auto& [number, kind] : kControlKeys) map->emplace(number, InputKey::named(kind));
    return map;
  }();
  return *table;
}

std::string input_key_debug_fmt(const InputKey& key) {
  // The kind serves as an index, so the name table must follow the order of the enum.
  const std::string_view name =
      trov_common::input::kInputKeyNames[static_cast<std::size_t>(key.kind)];
  // A single quote comes out as Layout('\'') and character 0 as Layout('\0').
  if (key.kind == K::Layout) return fmt::format("{}('{}')", name, char_debug(key.character));
  if (key.kind == K::Raw) return fmt::format("{}({})", name, key.code);
  return std::string(name);
}

}  // namespace corvend_remote::server::input_service
