/*
 * Checks how keys and characters are turned into macOS key codes. Named and raw keys resolve
 * without a platform; a layout character is either answered from fixed codes, or looked up in a
 * map built from the current keyboard layout, with the ANSI table as the fallback when no layout
 * is usable. The injector owns the cache of those maps, keyed by layout id, so the tests change
 * the fake sources between lookups and watch the result, the cache and the log together.
 */
#include "libs/tamsu/src/macos/macos_impl/keycodes.h"

#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "libs/tamsu/src/macos/macos_impl/input_injector.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/libs/tamsu/macos_impl/fake_layouts.h"

namespace tamsu::macos::macos_impl {
namespace {

using trov_common::input::InputKey;
using trov_common::input::InputKeyKind;
using K = InputKeyKind;
// A missing key needs a value of its own, since 0 is the real code of the letter a.
constexpr std::uint16_t None = kNoKeyCode;

struct NamedRow {
  K kind;
  std::uint16_t code;
};

class NamedKeyCodeTest : public ::testing::TestWithParam<NamedRow> {};

TEST_P(NamedKeyCodeTest, MapsToItsMacCode) {
  // A null platform is enough here, because named keys never reach the input sources.
  InputInjector injector(nullptr);
  EXPECT_EQ(mac_keycode_for_key(injector, InputKey::named(GetParam().kind)), GetParam().code);
}

// Several names share a code: Command, Meta, Super and Windows all give 55, Alt and Option 58,
// Clear and NumLock 71. The numeric pad digits run from 82 to 89 and then jump to 91 for Numpad8,
// so they can't be computed as 82 plus the digit.
INSTANTIATE_TEST_SUITE_P(
    EveryNamedKey, NamedKeyCodeTest,
    ::testing::Values(
        NamedRow{K::Alt, 58}, NamedRow{K::Backspace, 51}, NamedRow{K::CapsLock, 57},
        NamedRow{K::Command, 55}, NamedRow{K::Control, 59}, NamedRow{K::Delete, 117},
        NamedRow{K::DownArrow, 125}, NamedRow{K::End, 119}, NamedRow{K::Escape, 53},
        NamedRow{K::F1, 122}, NamedRow{K::F10, 109}, NamedRow{K::F11, 103}, NamedRow{K::F12, 111},
        NamedRow{K::F2, 120}, NamedRow{K::F3, 99}, NamedRow{K::F4, 118}, NamedRow{K::F5, 96},
        NamedRow{K::F6, 97}, NamedRow{K::F7, 98}, NamedRow{K::F8, 100}, NamedRow{K::F9, 101},
        NamedRow{K::Home, 115}, NamedRow{K::LeftArrow, 123}, NamedRow{K::Meta, 55},
        NamedRow{K::Option, 58}, NamedRow{K::PageDown, 121}, NamedRow{K::PageUp, 116},
        NamedRow{K::Return, 36}, NamedRow{K::RightArrow, 124}, NamedRow{K::Shift, 56},
        NamedRow{K::Space, 49}, NamedRow{K::Super, 55}, NamedRow{K::Tab, 48},
        NamedRow{K::UpArrow, 126}, NamedRow{K::Windows, 55}, NamedRow{K::Numpad0, 82},
        NamedRow{K::Numpad1, 83}, NamedRow{K::Numpad2, 84}, NamedRow{K::Numpad3, 85},
        NamedRow{K::Numpad4, 86}, NamedRow{K::Numpad5, 87}, NamedRow{K::Numpad6, 88},
        NamedRow{K::Numpad7, 89}, NamedRow{K::Numpad8, 91}, NamedRow{K::Numpad9, 92},
        NamedRow{K::Cancel, None}, NamedRow{K::Clear, 71}, NamedRow{K::Pause, None},
        NamedRow{K::Kana, None}, NamedRow{K::Hangul, None}, NamedRow{K::Junja, None},
        NamedRow{K::Final, None}, NamedRow{K::Hanja, None}, NamedRow{K::Kanji, None},
        NamedRow{K::Convert, None}, NamedRow{K::Select, None}, NamedRow{K::Print, None},
        NamedRow{K::Execute, None}, NamedRow{K::Snapshot, 105}, NamedRow{K::Insert, None},
        NamedRow{K::Help, 114}, NamedRow{K::Sleep, None}, NamedRow{K::Separator, None},
        NamedRow{K::VolumeUp, 72}, NamedRow{K::VolumeDown, 73}, NamedRow{K::Mute, 74},
        NamedRow{K::Scroll, None}, NamedRow{K::NumLock, 71}, NamedRow{K::RWin, 54},
        NamedRow{K::Apps, None}, NamedRow{K::Multiply, 67}, NamedRow{K::Add, 69},
        NamedRow{K::Subtract, 78}, NamedRow{K::Decimal, 65}, NamedRow{K::Divide, 75},
        NamedRow{K::Equals, 81}, NamedRow{K::NumpadEnter, 76}, NamedRow{K::RightShift, 60},
        NamedRow{K::RightControl, 62}, NamedRow{K::RightAlt, 61}),
    [](const auto& param_info) {
      // The enum value is the index into the name table, so the two must keep the same order.
      // gtest also requires each name to be unique within the suite.
      return std::string(
          trov_common::input::kInputKeyNames[static_cast<int>(param_info.param.kind)]);
    });

TEST(KeyCodeTest, RawCarriesItsCodeUnchanged) {
  InputInjector injector(nullptr);
  EXPECT_EQ(mac_keycode_for_key(injector, InputKey::raw(30)), 30);
  // A raw 0xFFFF can't be told from the value that means no key.
  EXPECT_EQ(mac_keycode_for_key(injector, InputKey::raw(0xFFFF)), kNoKeyCode);
}

struct AnsiRow {
  char32_t ch;
  std::uint16_t code;
};

// Every code point 39 to 122: the listed ones have a code, all others none.
TEST(AnsiTableTest, HoldsExactlyTheListedCodes) {
  // There are no rows for 65 to 90, so capital letters have no code in this table.
  const AnsiRow rows[] = {
      {39, 39},  {44, 43},  {45, 27},  {46, 47},  {47, 44},  {48, 29},  {49, 18},  {50, 19},
      {51, 20},  {52, 21},  {53, 23},  {54, 22},  {55, 26},  {56, 28},  {57, 25},  {59, 41},
      {61, 24},  {91, 33},  {92, 42},  {93, 30},  {96, 50},  {97, 0},   {98, 11},  {99, 8},
      {100, 2},  {101, 14}, {102, 3},  {103, 5},  {104, 4},  {105, 34}, {106, 38}, {107, 40},
      {108, 37}, {109, 46}, {110, 45}, {111, 31}, {112, 35}, {113, 12}, {114, 15}, {115, 1},
      {116, 17}, {117, 32}, {118, 9},  {119, 13}, {120, 7},  {121, 16}, {122, 6}};
  std::map<char32_t, std::uint16_t> expected;
  for (const AnsiRow& row : rows) expected[row.ch] = row.code;
  // The table begins at character 39, so the index is the character minus 39: the letter a, 97,
  // sits at index 58 and holds 0.
  for (char32_t ch = 39; ch <= 122; ++ch) {
    const auto it = expected.find(ch);
    EXPECT_EQ(ansi_keycode_table()[ch - 39], it == expected.end() ? kNoKeyCode : it->second)
        << static_cast<unsigned>(ch);
  }
  // 38 and 123 lie just outside the table on either side; the function has to answer them without
  // indexing into it.
  EXPECT_EQ(ansi_keycode_for_char(38), kNoKeyCode);
  EXPECT_EQ(ansi_keycode_for_char(123), kNoKeyCode);
}

// Builds a source with a usable layout; tests that need one without layout data write the
// InputSource out with a null pointer.
InputSource source(std::string id, std::map<std::uint16_t, std::u16string> keys) {
  return InputSource{std::make_shared<TableLayout>(std::move(keys)), std::move(id)};
}

class LayoutLookupTest : public ::testing::Test {
 protected:
  // Declared before the injector, which takes it in its initializer. It starts with no sources at
  // all, and since it is shared, a test can change them after the injector is built.
  std::shared_ptr<FakeInjectionPlatform> platform = std::make_shared<FakeInjectionPlatform>();
  InputInjector injector{platform};
  trov_common::log::CaptureForTesting capture;
};

TEST_F(LayoutLookupTest, DigitsAndPunctuationNeverConsultTheLayout) {
  // This layout types 7 with key 9, so an answer of 26 can't have come from it.
  platform->sources.keyboard = source("de", {{9, u"7"}});
  EXPECT_EQ(layout_keycode_for_char(injector, U'7'), 26);
  EXPECT_EQ(layout_keycode_for_char(injector, U'-'), 27);
  EXPECT_EQ(layout_keycode_for_char(injector, U'='), 24);
  EXPECT_EQ(platform->sources.lookups, 0);
}

TEST_F(LayoutLookupTest, WithoutAUsableLayoutTheAnsiTableAnswers) {
  // No source, a source without layout data, and one whose id cannot be read.
  EXPECT_EQ(layout_keycode_for_char(injector, U'a'), 0);
  // The fallback doesn't fold case: the small letter gives 0 and the capital gives no key.
  EXPECT_EQ(layout_keycode_for_char(injector, U'A'), kNoKeyCode);
  platform->sources.keyboard = InputSource{nullptr, "x"};
  // This layout types the letter a with key 3, yet the answer stays 0, so an id of 255 bytes makes
  // the source unusable.
  platform->sources.keyboard_layout =
      InputSource{std::make_shared<TableLayout>(std::map<std::uint16_t, std::u16string>{{3, u"a"}}),
                  std::string(255, 'i')};
  EXPECT_EQ(layout_keycode_for_char(injector, U'a'), 0);
  // The byte 0xFF never occurs in valid UTF-8, so a short id is refused as well when it can't be
  // decoded.
  platform->sources.keyboard_layout->id = std::string("\xff", 1);
  EXPECT_EQ(layout_keycode_for_char(injector, U'a'), 0);
  // The fallback leaves no entry behind, so a usable layout that appears later is still read.
  EXPECT_TRUE(injector.layout_cache.empty());
}

// The first source that has layout data wins, in the order keyboard, keyboard layout,
// ASCII-capable layout. The first lookup falls to the last source and gives 3; once the middle one
// is set it takes precedence and gives 5, although the last is still there.
TEST_F(LayoutLookupTest, FallsThroughToTheLayoutSourceThenTheAsciiCapableOne) {
  platform->sources.keyboard = InputSource{nullptr, "ime"};
  platform->sources.ascii_capable = source("us-like", {{3, u"a"}});
  EXPECT_EQ(layout_keycode_for_char(injector, U'a'), 3);
  platform->sources.keyboard_layout = source("other", {{5, u"a"}});
  EXPECT_EQ(layout_keycode_for_char(injector, U'a'), 5);
}

TEST_F(LayoutLookupTest, TheHighestCodeWinsAndEachLayoutIsScannedOnce) {
  // Keys 7 and 40 both type x, and the higher one must win. Key 41 yields half a surrogate pair,
  // which is no character and is left out of the map, while the two units of key 42 combine into
  // one character.
  platform->sources.keyboard =
      source("two-x", {{7, u"x"}, {40, u"x"}, {41, u"\xD800"}, {42, u"\U0001F600"}});
  EXPECT_EQ(layout_keycode_for_char(injector, U'x'), 40);
  EXPECT_EQ(layout_keycode_for_char(injector, U'x'), 40);
  EXPECT_EQ(layout_keycode_for_char(injector, U'\U0001F600'), 42);
  // A character the layout does not type, outside the ANSI range.
  EXPECT_EQ(layout_keycode_for_char(injector, U'\u00e9'), kNoKeyCode);
  EXPECT_EQ(capture.count("Create keyboard map for two-x"), 1u);
  EXPECT_EQ(injector.layout_cache.at("two-x").count(U'\xD800'), 0u);

  // The current source is asked for again on each lookup, so a switch of layout takes effect at
  // once. The first map stays cached under its own id, which makes two entries.
  platform->sources.keyboard = source("second", {{9, u"x"}});
  EXPECT_EQ(layout_keycode_for_char(injector, U'x'), 9);
  EXPECT_EQ(capture.count("Create keyboard map for second"), 1u);
  EXPECT_EQ(injector.layout_cache.size(), 2u);
}

TEST_F(LayoutLookupTest, LayoutKeysGoThroughTheCurrentLayout) {
  // The ANSI table has these two the other way round, y at 16 and z at 6, so the expected codes
  // can only come from the layout.
  platform->sources.keyboard = source("de", {{6, u"y"}, {16, u"z"}});
  EXPECT_EQ(mac_keycode_for_key(injector, InputKey::layout(U'y')), 6);
  EXPECT_EQ(mac_keycode_for_key(injector, InputKey::layout(U'z')), 16);
}

// A missing interval and one of zero both keep the default of 500 ms. A positive one is converted
// from seconds: 0.25 * 1000 = 250.
TEST(InjectorTest, TakesTheDoubleClickIntervalOnlyWhenPositive) {
  auto platform = std::make_shared<FakeInjectionPlatform>();
  trov_common::log::CaptureForTesting capture;
  EXPECT_EQ(InputInjector(platform).double_click_interval_ms, 500u);
  platform->double_click = 0.0;
  EXPECT_EQ(InputInjector(platform).double_click_interval_ms, 500u);
  platform->double_click = 0.25;
  const InputInjector injector(platform);
  EXPECT_EQ(injector.double_click_interval_ms, 250u);
  EXPECT_EQ(capture.count("double click interval: 250ms"), 1u);
  // The single message belongs to the last injector, so the two that kept the default logged
  // nothing.
  EXPECT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(injector.click_counter, 1u);
  EXPECT_NE(injector.event_source, nullptr);
}

}  // namespace
}  // namespace tamsu::macos::macos_impl
