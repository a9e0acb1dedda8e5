/*
 * Tests how keys left pressed are released. Presses are recorded with a time from a settable
 * clock; a release pass picks the old ones, or all when forced, turns each into a key and queues a
 * key-up for the main thread, where the injector posts it. A fake platform records the posted
 * events and a log capture holds the lines, so the tests can compare both. The test thread plays
 * the main thread and must serve the queue itself before queued events show up. The control key
 * table and the debug text used in the log lines are tested first.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/tamsu/src/macos/macos_impl/input_injector.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/platform/main_queue.h"
#include "src/server/input_service/control_keys.h"
#include "src/server/input_service/stuck_keys.h"
#include "tests/libs/tamsu/macos_impl/fake_layouts.h"

namespace corvend_remote::server::input_service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ev = trov_common::platform::events;
namespace tamsu_impl = tamsu::macos::macos_impl;

TEST(ControlKeyTableTest, HoldsExactlyTheNumbersOneToSeventyFive) {
  using K = InputKeyKind;
  // Two numbers may share a key: 1 and 45 are both Alt.
  const std::pair<std::int32_t, K> rows[] = {
      {1, K::Alt},         {2, K::Backspace},     {3, K::CapsLock}, {4, K::Control},
      {5, K::Delete},      {6, K::DownArrow},     {7, K::End},      {8, K::Escape},
      {9, K::F1},          {10, K::F10},          {11, K::F11},     {12, K::F12},
      {13, K::F2},         {14, K::F3},           {15, K::F4},      {16, K::F5},
      {17, K::F6},         {18, K::F7},           {19, K::F8},      {20, K::F9},
      {21, K::Home},       {22, K::LeftArrow},    {23, K::Meta},    {24, K::Option},
      {25, K::PageDown},   {26, K::PageUp},       {27, K::Return},  {28, K::RightArrow},
      {29, K::Shift},      {30, K::Space},        {31, K::Tab},     {32, K::UpArrow},
      {33, K::Numpad0},    {34, K::Numpad1},      {35, K::Numpad2}, {36, K::Numpad3},
      {37, K::Numpad4},    {38, K::Numpad5},      {39, K::Numpad6}, {40, K::Numpad7},
      {41, K::Numpad8},    {42, K::Numpad9},      {43, K::Cancel},  {44, K::Clear},
      {45, K::Alt},        {46, K::Pause},        {47, K::Kana},    {48, K::Hangul},
      {49, K::Junja},      {50, K::Final},        {51, K::Hanja},   {52, K::Kanji},
      {53, K::Convert},    {54, K::Select},       {55, K::Print},   {56, K::Execute},
      {57, K::Snapshot},   {58, K::Insert},       {59, K::Help},    {60, K::Sleep},
      {61, K::Separator},  {62, K::Scroll},       {63, K::NumLock}, {64, K::RWin},
      {65, K::Apps},       {66, K::Multiply},     {67, K::Add},     {68, K::Subtract},
      {69, K::Decimal},    {70, K::Divide},       {71, K::Equals},  {72, K::NumpadEnter},
      {73, K::RightShift}, {74, K::RightControl}, {75, K::RightAlt}};
  const auto& table = control_key_table();
  // Together with finding each of the 75 rows, the size rules out extra entries.
  EXPECT_EQ(table.size(), 75u);
  for (const auto& [number, kind] : rows) {
    ASSERT_EQ(table.count(number), 1u) << number;
    EXPECT_EQ(table.at(number), InputKey::named(kind)) << number;
  }
  for (int absent : {0, 76, -1, 9998}) EXPECT_EQ(table.count(absent), 0u) << absent;
}

// These texts end up in the "Fixed ... timeout" lines checked below. Quote and NUL are escaped,
// while a printable non-ASCII letter stays as it is.
TEST(InputKeyDebugTest, NamesAndCarriedValues) {
  EXPECT_EQ(input_key_debug_fmt(InputKey::named(InputKeyKind::PageDown)), "PageDown");
  EXPECT_EQ(input_key_debug_fmt(InputKey::layout(U'a')), "Layout('a')");
  EXPECT_EQ(input_key_debug_fmt(InputKey::layout(U'\'')), "Layout('\\'')");
  EXPECT_EQ(input_key_debug_fmt(InputKey::layout(0)), "Layout('\\0')");
  EXPECT_EQ(input_key_debug_fmt(InputKey::layout(U'\u00e9')), "Layout('\u00e9')");
  EXPECT_EQ(input_key_debug_fmt(InputKey::raw(30)), "Raw(30)");
}

// The process-wide table and injector with a recording platform and a settable clock; the
// test thread serves the main queue when asked.
class StuckKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStuckKeysForTesting();
    // Captures this, so TearDown has to remove the clock before the fixture is destroyed.
    SetKeyClockForTesting([this] { return now_; });
    tamsu_impl::ResetInputInjectorForTesting(platform_);
  }
  void TearDown() override {
    SetKeyClockForTesting({});
    tamsu_impl::ResetInputInjectorForTesting(nullptr);
    ResetStuckKeysForTesting();
  }

  // Backdates a press: the clock is moved back by ago, the key recorded, and the clock restored. A
  // negative ago puts the press in the future.
  void press(PressedKey key, std::chrono::milliseconds ago) {
    const Clock::time_point real = now_;
    now_ = real - ago;
    record_key_state(key, true);
    now_ = real;
  }
  // Serves the main queue until `count` events were posted (or a second passes).
  void serve_until_posted(std::size_t count) {
    // Queued work runs on loop_ while this object lives.
    const auto serving = trov_common::platform::main_queue().serve_on(loop_);
    // Uses the real clock, since now_ stands still and the limit would never be reached.
    const auto limit = Clock::now() + 1s;
    while (posted().size() < count && Clock::now() < limit) {
      loop_.run_for(5ms);
      // Once run_for has run out of work the context is stopped, and later runs would return at
      // once without this.
      loop_.restart();
    }
    // One more round, so events beyond count also arrive and the callers' size checks can catch
    // them.
    loop_.run_for(5ms);
    loop_.restart();
  }
  std::vector<std::pair<ev::TapLocation, ev::Event>> posted() {
    return platform_->event_system.posted();
  }

  // Moves only when a test changes it, which makes key ages exact.
  Clock::time_point now_ = Clock::now();
  std::shared_ptr<tamsu_impl::FakeInjectionPlatform> platform_ =
      std::make_shared<tamsu_impl::FakeInjectionPlatform>();
  boost::asio::io_context loop_;
  trov_common::log::CaptureForTesting capture_;
};

TEST_F(StuckKeysTest, ReleasesOnlyKeysHeldSixMinutes) {
  // One millisecond under the limit of 360,000 ms, so this key stays pressed.
  press(KeyNumber{1}, 359'999ms);
  press(KeyNumber{31}, 360'000ms);
  release_stuck_keys(false);
  const auto held = pressed_keys_snapshot();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.begin()->first, PressedKey(KeyNumber{1}));
  // Queued, not posted, until the main thread serves its queue.
  EXPECT_TRUE(posted().empty());
  serve_until_posted(1);
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0].first, ev::TapLocation::kHid);
  // Number 31 is Tab in the control key table, and Tab is posted as key code 48.
  EXPECT_EQ(posted()[0].second.key_code, 48);
  EXPECT_EQ(posted()[0].second.type, ev::EventType::kKeyUp);
  EXPECT_EQ(posted()[0].second.integer_field(ev::kFieldSourceUserData), 100);
  EXPECT_EQ(capture_.count("Fixed Tab timeout"), 1u);
}

TEST_F(StuckKeysTest, AKeyPressedInTheFutureHasAgeZero) {
  // The age would be -5s; it must count as fresh and not as older than the limit.
  press(KeyNumber{1}, -5s);
  release_stuck_keys(false);
  EXPECT_EQ(pressed_keys_snapshot().size(), 1u);
}

TEST_F(StuckKeysTest, ForceReleasesEveryKeyInTableOrder) {
  press(KeyNumber{80}, 1ms);             // no control key: nothing posted, nothing logged
  press(KeyNumber{9999 + 97}, 1ms);      // 'a': key code 0 without a layout
  press(KeyNumber{1}, 1ms);              // Alt
  press(SimRawKey{4, 7}, 1ms);           // simulation path, no location: nothing
  press(KeyNumber{9999 + 0xD800}, 1ms);  // no scalar value: U+0000, no code
  release_stuck_keys(true);
  EXPECT_TRUE(pressed_keys_snapshot().empty());
  serve_until_posted(3);
  ASSERT_EQ(posted().size(), 3u);
  // Alt comes first although it was pressed third: keys are released in the order of the table, so
  // number 1 precedes 9999 + 97 and 9999 + 0xD800.
  EXPECT_EQ(posted()[0].second.key_code, 58);
  EXPECT_EQ(posted()[1].second.key_code, 0);
  // 0xD800 is a surrogate, so it turns into U+0000, for which no key code is found.
  EXPECT_EQ(posted()[2].second.key_code, 0xFFFF);
  EXPECT_EQ(capture_.count("Fixed Alt timeout"), 1u);
  EXPECT_EQ(capture_.count("Fixed Layout('a') timeout"), 1u);
  EXPECT_EQ(capture_.count("Fixed Layout('\\0') timeout"), 1u);
  // Five keys were held and three lines logged, so number 80 and the SimRawKey left no trace in
  // the log.
  EXPECT_EQ(capture_.messages().size(), 3u);
}

TEST_F(StuckKeysTest, KeyNumbersUseTheCurrentLayout) {
  // This layout puts y on key code 6 and z on 16. Number 9999 + 'y' stands for the character, so
  // the code posted depends on the layout.
  platform_->sources.keyboard =
      tamsu_impl::InputSource{std::make_shared<tamsu_impl::TableLayout>(
                                  std::map<std::uint16_t, std::u16string>{{6, u"y"}, {16, u"z"}}),
                              "de"};
  press(KeyNumber{9999 + 'y'}, 1ms);
  release_stuck_keys(true);
  serve_until_posted(1);
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0].second.key_code, 6);
}

struct FlagCase {
  const char* label;
  std::uint64_t control_number;
  std::uint64_t modifier_flags;
  bool ignore_flags;
  std::uint64_t expected;
};

class PostedFlagsTest : public StuckKeysTest, public ::testing::WithParamInterface<FlagCase> {};

// The event's own flags are 0x100; the injector's are set unless ignored, and for key code
// 103 (F11) only when they are not 0.
TEST_P(PostedFlagsTest, FollowTheInjectorSettings) {
  // Every event the fake source creates starts with these flags, so 0x100 in the result means that
  // the injector left them alone.
  platform_->event_system.source->initial_flags = 0x100;
  tamsu_impl::with_input_injector([](tamsu_impl::InputInjector& injector) {
    injector.modifier_flags = GetParam().modifier_flags;
    injector.ignore_flags = GetParam().ignore_flags;
  });
  // The table maps 11 to F11, the special case, and 1 to Alt, an ordinary key.
  press(KeyNumber{GetParam().control_number}, 1ms);
  release_stuck_keys(true);
  serve_until_posted(1);
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0].second.flags, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostedFlagsTest,
    ::testing::Values(FlagCase{"F11WithZeroFlagsKeepsItsOwn", 11, 0, false, 0x100},
                      FlagCase{"F11WithFlagsGetsThem", 11, 0x20000, false, 0x20000},
                      FlagCase{"OtherKeyWithZeroFlagsGetsZero", 1, 0, false, 0},
                      FlagCase{"IgnoredFlagsKeepTheEventsOwn", 1, 0x20000, true, 0x100}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(StuckKeysTest, WithoutAnEventSourceNothingIsPostedButTheLineIsLogged) {
  platform_->event_system.refuse_sources = true;
  // SetUp already reset the injector with sources allowed, so it is reset again now that they are
  // refused.
  tamsu_impl::ResetInputInjectorForTesting(platform_);
  press(KeyNumber{1}, 1ms);
  release_stuck_keys(true);
  // No event will come, so this serves the queue for the full second and gives a late one time to
  // appear.
  serve_until_posted(1);
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(capture_.count("Fixed Alt timeout"), 1u);
}

TEST_F(StuckKeysTest, AtExitKeyUpsArePostedBeforeItReturnsAndOnlyOnce) {
  press(KeyNumber{1}, 1ms);
  press(KeyNumber{2}, 1ms);
  // From a dispatcher thread while the main thread serves its queue.
  std::atomic<bool> returned{false};
  std::size_t posted_at_return = 0;
  std::thread caller([&] {
    fix_key_down_timeout_at_exit();
    // Read on the calling thread right after the return, before the main loop can post anything
    // more. The join below makes the value visible to the test thread.
    posted_at_return = posted().size();
    returned = true;
  });
  {
    const auto serving = trov_common::platform::main_queue().serve_on(loop_);
    const auto limit = Clock::now() + 2s;
    // The test thread has to keep serving meanwhile, because the key-ups are posted from its
    // queue.
    while (!returned && Clock::now() < limit) {
      loop_.run_for(5ms);
      loop_.restart();
    }
  }
  caller.join();
  // Both events were out before the call returned, so it waited for the queue.
  EXPECT_EQ(posted_at_return, 2u);
  EXPECT_EQ(capture_.count("fix_key_down_timeout_at_exit"), 1u);

  press(KeyNumber{3}, 1ms);
  fix_key_down_timeout_at_exit();
  EXPECT_EQ(capture_.count("fix_key_down_timeout_at_exit"), 1u);
  // The second call did nothing: key 3 is still held and no third event was posted.
  EXPECT_EQ(pressed_keys_snapshot().size(), 1u);
  EXPECT_EQ(posted().size(), 2u);
}

TEST_F(StuckKeysTest, AtExitOnTheMainThreadPostsInline) {
  press(KeyNumber{8}, 1ms);
  // Nothing serves the queue here, so the event can only appear if the call posts directly.
  // Waiting for a queue that this same thread has to serve would never end.
  fix_key_down_timeout_at_exit();
  ASSERT_EQ(posted().size(), 1u);
  // Number 8 is Escape, posted as key code 53.
  EXPECT_EQ(posted()[0].second.key_code, 53);
}

}  // namespace
}  // namespace corvend_remote::server::input_service
