/*
 * Checks how simulated input becomes macOS events: the lookup from key number to key code, the
 * flags left on key events, and the type, location and wheel deltas of pointer events. Most tests
 * build an event through the fixture's fake source and recording event system and inspect it
 * without posting; an empty result means that the input was refused. The last test instead
 * installs process-wide settings and follows a key release until it is posted or dropped.
 */
#include "libs/quorl/src/macos/simulate/simulate.h"

#include <memory>

#include <gtest/gtest.h>

#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/platform/fake_events.h"

namespace quorl::macos::simulate {
namespace {

namespace ev = trov_common::platform::events;

// The table as given, number -> key code; every other number below 145 has no code.
TEST(SimKeyTableTest, MapsExactlyTheListedNumbers) {
  // Number 76 maps to key code 0, a real code, so a missing key has to be an empty optional and
  // not zero. The gaps are 22 to 25, 47 to 49, 91, 126 to 128 and 131 to 144.
  const std::pair<std::uint32_t, std::uint16_t> rows[] = {
      {0, 58},   {1, 61},   {2, 51},   {3, 57},   {4, 59},    {5, 62},    {6, 117},   {7, 125},
      {8, 119},  {9, 53},   {10, 122}, {11, 109}, {12, 103},  {13, 111},  {14, 105},  {15, 107},
      {16, 113}, {17, 106}, {18, 64},  {19, 79},  {20, 80},   {21, 90},   {26, 120},  {27, 99},
      {28, 118}, {29, 96},  {30, 97},  {31, 98},  {32, 100},  {33, 101},  {34, 115},  {35, 123},
      {36, 55},  {37, 54},  {38, 121}, {39, 116}, {40, 36},   {41, 124},  {42, 56},   {43, 60},
      {44, 49},  {45, 48},  {46, 126}, {50, 71},  {51, 50},   {52, 18},   {53, 19},   {54, 20},
      {55, 21},  {56, 23},  {57, 22},  {58, 26},  {59, 28},   {60, 25},   {61, 29},   {62, 27},
      {63, 24},  {64, 12},  {65, 13},  {66, 14},  {67, 15},   {68, 17},   {69, 16},   {70, 32},
      {71, 34},  {72, 31},  {73, 35},  {74, 33},  {75, 30},   {76, 0},    {77, 1},    {78, 2},
      {79, 3},   {80, 5},   {81, 4},   {82, 38},  {83, 40},   {84, 37},   {85, 41},   {86, 39},
      {87, 42},  {88, 10},  {89, 94},  {90, 93},  {92, 6},    {93, 7},    {94, 8},    {95, 9},
      {96, 11},  {97, 45},  {98, 46},  {99, 43},  {100, 47},  {101, 44},  {102, 114}, {103, 76},
      {104, 78}, {105, 69}, {106, 67}, {107, 75}, {108, 65},  {109, 81},  {110, 95},  {111, 82},
      {112, 83}, {113, 84}, {114, 85}, {115, 86}, {116, 87},  {117, 88},  {118, 89},  {119, 91},
      {120, 92}, {121, 72}, {122, 73}, {123, 74}, {124, 104}, {125, 102}, {129, 63},  {130, 110}};
  std::map<std::uint32_t, std::uint16_t> expected(std::begin(rows), std::end(rows));
  // Walks the whole range and not just the rows, so a code given to an unlisted number fails as
  // well.
  for (std::uint32_t n = 0; n < 145; ++n) {
    const auto it = expected.find(n);
    EXPECT_EQ(mac_keycode_for_quorl_key(SimKey::named(n)),
              it == expected.end() ? std::nullopt : std::optional<std::uint16_t>(it->second))
        << n;
  }
  EXPECT_EQ(mac_keycode_for_quorl_key(SimKey{SimKey::kCode, 0x1234, 0, 0}), 0x1234);
  // The lookup gives no code for a raw key even with kind 4. Event creation does accept such a
  // key, as RawKeysNeedKindFour shows, so the two paths treat raw keys differently.
  EXPECT_EQ(mac_keycode_for_quorl_key(SimKey::raw(4, 3)), std::nullopt);
  EXPECT_EQ(mac_keycode_for_quorl_key(SimKey::named(147)), std::nullopt);
}

class CreateEventTest : public ::testing::Test {
 protected:
  // Must stay declared before `source`, which is initialized from it. Both then share one fake
  // source, and flags set through `source` show up in the events made from it.
  ev::RecordingEventSystem events;
  std::shared_ptr<ev::FakeEventSource> source = events.source;
  trov_common::log::CaptureForTesting capture;

  std::optional<ev::Event> make(const SimEvent& e) {
    return create_simulated_event(e, source, events);
  }
};

// A raw key of kind 4 carries its code straight into the event, while kind 3 is refused. Number 22
// is one of the gaps in the table, so a named key without a code gives no event either.
TEST_F(CreateEventTest, RawKeysNeedKindFour) {
  EXPECT_EQ(make(SimKeyRelease{SimKey::raw(3, 12)}), std::nullopt);
  const auto up = make(SimKeyRelease{SimKey::raw(4, 12)});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->type, ev::EventType::kKeyUp);
  EXPECT_EQ(up->key_code, 12);
  EXPECT_EQ(make(SimKeyPress{SimKey::named(22)}), std::nullopt);
}

// `kept` is what remains of 32 set bits, so for a masked code it is the mask itself.
struct MaskRow {
  std::uint16_t code;
  std::uint64_t kept;
};

class ReleaseMaskTest : public ::testing::TestWithParam<MaskRow> {};

TEST_P(ReleaseMaskTest, KeepsTheCodesFlagBits) {
  EXPECT_EQ(release_flags(GetParam().code, 0xFFFFFFFF), GetParam().kept);
}

// Most of these codes keep 0x7F0100. Code 114 also loses bit 0x400000, and 123 and 126 lose bit
// 0x200000 instead. Codes 102 and 127 lie right beside masked ones and pass all the bits through,
// so the masked codes can't be treated as one unbroken range.
INSTANTIATE_TEST_SUITE_P(ByKeyCode, ReleaseMaskTest,
                         ::testing::Values(MaskRow{64, 0x7F0100}, MaskRow{71, 0x7F0100},
                                           MaskRow{96, 0x7F0100}, MaskRow{101, 0x7F0100},
                                           MaskRow{103, 0x7F0100}, MaskRow{122, 0x7F0100},
                                           MaskRow{131, 0x7F0100}, MaskRow{145, 0x7F0100},
                                           MaskRow{114, 0x3F0100}, MaskRow{123, 0x5F0100},
                                           MaskRow{126, 0x5F0100}, MaskRow{102, 0xFFFFFFFF},
                                           MaskRow{0, 0xFFFFFFFF}, MaskRow{127, 0xFFFFFFFF}));

TEST_F(CreateEventTest, ReleaseOfAnArrowKeepsOnlyItsMaskAndPressKeepsAll) {
  // All 24 low bits are set: the release keeps 0xFFFFFF & 0x5F0100 = 0x5F0100, while the press of
  // the same key keeps them all.
  source->initial_flags = 0xFFFFFF;
  const auto up = make(SimKeyRelease{SimKey{SimKey::kCode, 123, 0, 0}});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->flags, 0x5F0100u);
  const auto down = make(SimKeyPress{SimKey{SimKey::kCode, 123, 0, 0}});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->flags, 0xFFFFFFu);
}

TEST_F(CreateEventTest, TextKeysLoseTheNumericPadFlag) {
  // The extra bit 0x100 shows that only the numeric pad flag is taken away and the other flags
  // survive.
  source->initial_flags = ev::kFlagNumericPad | 0x100;
  const auto a = make(SimKeyPress{SimKey::named(76)});  // key code 0
  ASSERT_TRUE(a);
  EXPECT_EQ(a->flags, 0x100u);
  EXPECT_EQ(capture.count("Clearing NumericPad flag from macOS text key 0"), 1u);
  // Text keys are the codes up to 50, 93 and 94, except Return (36) and Tab (48).
  for (std::uint32_t code : {36u, 48u, 50u, 51u, 82u, 93u, 94u, 95u}) {
    const auto made = make(SimKeyPress{SimKey{SimKey::kCode, code, 0, 0}});
    ASSERT_TRUE(made);
    const bool text = code == 50 || code == 93 || code == 94;
    EXPECT_EQ(made->flags & ev::kFlagNumericPad, text ? 0u : ev::kFlagNumericPad) << code;
  }
}

// A button event carries only a number, so its location has to come from the pointer position the
// fake reports. Numbers 0 and 1 are the left and right buttons here, and 2 is refused.
TEST_F(CreateEventTest, ButtonsUseThePointerLocation) {
  const auto left = make(SimButtonPress{0});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->type, ev::EventType::kLeftMouseDown);
  EXPECT_EQ(left->location, (ev::Point{12, 34}));
  EXPECT_EQ(make(SimButtonRelease{1})->type, ev::EventType::kRightMouseUp);
  EXPECT_EQ(make(SimButtonPress{2}), std::nullopt);
  // With sources refused even the left button fails, although `make` still passes a valid source:
  // this path needs a new one from the event system.
  events.refuse_sources = true;
  EXPECT_EQ(make(SimButtonPress{0}), std::nullopt);
}

// The first delta ends up in wheel2 and the second in wheel1. 2147483647 is the largest 32-bit
// value and passes; one more, or one less than the smallest, refuses the event instead of
// wrapping, even when the other delta is zero.
TEST_F(CreateEventTest, WheelDeltasMustFitThirtyTwoBits) {
  const auto wheel = make(SimWheel{-3, 2147483647});
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->wheel1, 2147483647);
  EXPECT_EQ(wheel->wheel2, -3);
  EXPECT_EQ(make(SimWheel{0, 2147483648LL}), std::nullopt);
  EXPECT_EQ(make(SimWheel{-2147483649LL, 0}), std::nullopt);
  EXPECT_EQ(make(SimMouseMove{1.5, 2.5})->location, (ev::Point{1.5, 2.5}));
}

// Without a tap location nothing is posted, even for a valid key. With one set, the kind 3 release
// is dropped and the kind 4 release goes through, which leaves exactly one posted event.
TEST(SimulateKeyReleaseTest, PostsOnlyWhereALocationIsSet) {
  auto events = std::make_shared<ev::RecordingEventSystem>();
  SetSimulationSettingsForTesting({std::nullopt, events->source, events});
  simulate_key_release(SimKeyRelease{SimKey::raw(4, 5)});
  EXPECT_TRUE(events->posted().empty());
  SetSimulationSettingsForTesting({ev::TapLocation::kSession, events->source, events});
  simulate_key_release(SimKeyRelease{SimKey::raw(3, 5)});
  simulate_key_release(SimKeyRelease{SimKey::raw(4, 5)});
  ASSERT_EQ(events->posted().size(), 1u);
  EXPECT_EQ(events->posted()[0].first, ev::TapLocation::kSession);
  EXPECT_EQ(events->posted()[0].second.key_code, 5);
  // No marker on this path.
  EXPECT_EQ(events->posted()[0].second.fields.count(ev::kFieldSourceUserData), 0u);
  // The settings outlive the test, so they are put back to their defaults to keep later tests from
  // posting into this recorder.
  SetSimulationSettingsForTesting({});
}

}  // namespace
}  // namespace quorl::macos::simulate
