/*
 * Drives the privacy mode switch and its event tap rule against a scripted platform. A test adds
 * displays to the fake, switches the mode, then compares the exact log lines, the gamma tables,
 * the saved-table count and the tap. Display changes are played in by calling the registered
 * reconfiguration callback by hand, after the fake's display list has been changed to match.
 * Deferred shutdowns and monitor ticks run only when the test pumps the queue or advances the
 * clock. The last cases switch the mode from a second thread while the test thread acts as the
 * main thread.
 */
#include "native/macos_privacy/mac_privacy.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/native/macos_privacy/fake_privacy_platform.h"

namespace macos_privacy {
namespace {

using namespace std::chrono_literals;
namespace ev = trov_common::platform::events;
using Lines = std::vector<std::string>;

FakeDisplay display(std::string uuid) {
  FakeDisplay d;
  d.uuid = std::move(uuid);
  return d;
}

// Each test gets a fresh fake, installed before its body runs. The members after `public:` are
// open because the setup lambdas of the case table reach them from outside the class.
class PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPrivacyPlatformForTesting(fake); }
  void TearDown() override {
    // Set back first, so the fake is replaced while its main queue accepts work again.
    fake->serving = true;
    SetPrivacyPlatformForTesting(nullptr);
  }

 public:
  // Both places are needed: the list makes the display visible to the module, and the map answers
  // for its UUID and tables.
  void add(std::uint32_t id, FakeDisplay d) {
    fake->online.push_back(id);
    fake->displays[id] = std::move(d);
  }
  std::shared_ptr<FakePrivacyPlatform> fake = std::make_shared<FakePrivacyPlatform>();
};

// `lines` is the complete log in order, and `saved` is compared only when the turn-on succeeds;
// after a failure the count must be 0.
struct DisplaySetCase {
  const char* label;
  std::function<void(PrivacyTest&)> setup;
  bool answer;
  Lines lines;
  std::size_t saved;  // while on
  bool tap_after;
};

// PrivacyTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TurnOnTest : public PrivacyTest, public ::testing::WithParamInterface<DisplaySetCase> {};

TEST_P(TurnOnTest, AnswerLinesSavedTablesAndTap) {
  const DisplaySetCase& c = GetParam();
  c.setup(*this);
  // Copied after the setup and before the switch, so a failed turn-on can be compared with the
  // untouched tables.
  std::map<std::uint32_t, FakeDisplay> before = fake->displays;
  EXPECT_EQ(MacSetPrivacyMode(true), c.answer);
  EXPECT_EQ(fake->take_lines(), c.lines);
  EXPECT_EQ(PrivacyModeActiveForTesting(), c.answer);
  EXPECT_EQ(SavedGammaCountForTesting(), c.answer ? c.saved : 0u);
  EXPECT_EQ(fake->tap_alive, c.tap_after);
  // The callback may stay registered only while the mode is on; after a failed turn-on nothing may
  // listen for display changes.
  EXPECT_EQ(fake->reconfiguration != nullptr, c.answer);
  for (const auto& [id, d] : fake->displays) {
    if (c.answer) {
      EXPECT_TRUE(d.is_black()) << id;
    } else {
      // A failed turn-on puts back every table it changed.
      EXPECT_EQ(d.red, before[id].red) << id;
      EXPECT_EQ(d.blue, before[id].blue) << id;
    }
  }
}

// Turning on is all or nothing: one unusable display fails the switch, while having no display at
// all succeeds with the tap alone. A UUID of 128 characters is refused with the same line as a
// missing one.
INSTANTIATE_TEST_SUITE_P(
    DisplaySets, TurnOnTest,
    ::testing::Values(
        DisplaySetCase{"NoDisplay", [](PrivacyTest&) {}, true, {}, 0, true},
        DisplaySetCase{"TwoDisplays",
                       [](PrivacyTest& fixture) {
                         fixture.add(1, display("U1"));
                         fixture.add(2, display("U2"));
                       },
                       true,
                       {},
                       2,
                       true},
        DisplaySetCase{"ZeroCapacity",
                       [](PrivacyTest& fixture) {
                         FakeDisplay d = display("U1");
                         // A capacity of 0 leaves no table to save, so the display could not be
                         // restored later; it counts as a failed blackout, hence 0/1.
                         d.capacity = 0;
                         fixture.add(1, d);
                       },
                       false,
                       {"MacSetPrivacyMode: Display 1 (UUID: U1) has zero gamma table capacity, "
                        "not supported",
                        "MacSetPrivacyMode: Failed to blackout all displays (0/1 succeeded)"},
                       0,
                       false},
        DisplaySetCase{"Unreadable",
                       [](PrivacyTest& fixture) {
                         FakeDisplay d = display("U1");
                         d.read_fails = true;
                         fixture.add(1, d);
                       },
                       false,
                       {"MacSetPrivacyMode: Failed to get gamma table for display 1 (UUID: U1)",
                        "MacSetPrivacyMode: Failed to blackout all displays (0/1 succeeded)"},
                       0,
                       false},
        DisplaySetCase{"SecondWriteFails",
                       [](PrivacyTest& fixture) {
                         fixture.add(1, display("U1"));
                         FakeDisplay d = display("U2");
                         // The one failure is spent on the blackout of display 2, after display 1
                         // has gone black, hence 1/2. The cleanup then has to bring display 1
                         // back, and no restore error is logged.
                         d.failing_writes = 1;
                         fixture.add(2, d);
                       },
                       false,
                       {"MacSetPrivacyMode: Failed to blackout display (ID: 2, UUID: U2, error: "
                        "1001)",
                        "MacSetPrivacyMode: Failed to blackout all displays (1/2 succeeded)"},
                       0,
                       false},
        DisplaySetCase{"NoUuid",
                       [](PrivacyTest& fixture) {
                         fixture.add(1, display("U1"));
                         // Without a UUID the attempt ends with a single line and no count of
                         // successes, unlike the gamma failures above.
                         FakeDisplay d;
                         fixture.add(2, d);
                       },
                       false,
                       {"MacSetPrivacyMode: Failed to get UUID for display 2, privacy mode "
                        "requires all displays"},
                       0,
                       false},
        DisplaySetCase{"UuidTooLong",
                       [](PrivacyTest& fixture) { fixture.add(1, display(std::string(128, 'u'))); },
                       false,
                       {"MacSetPrivacyMode: Failed to get UUID for display 1, privacy mode "
                        "requires all displays"},
                       0,
                       false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The failed blackout takes the count from 2 to 1 and the failed restore takes it to 0. The
// system-wide colour restore then runs once as the last resort, and the call still answers false.
TEST_F(PrivacyTest, ARestoreFailureDuringCleanupFallsBackToTheColourSettings) {
  FakeDisplay d = display("U1");
  d.failing_writes = 2;  // the blackout and its restore
  add(1, d);
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(fake->take_lines(),
            (Lines{"MacSetPrivacyMode: Failed to blackout display (ID: 1, UUID: U1, error: 1001)",
                   "MacSetPrivacyMode: Failed to blackout all displays (0/1 succeeded)",
                   "Failed to restore gamma for display (ID: 1, UUID: U1, error: 1001)",
                   "Some displays failed to restore gamma during cleanup, using "
                   "CGDisplayRestoreColorSyncSettings as fallback"}));
  EXPECT_EQ(fake->color_sync_restores, 1);
}

// The only line is about the tap, the display keeps its gamma table, and no reconfiguration
// callback is left registered.
TEST_F(PrivacyTest, TapCreationFailureChangesNothingElse) {
  add(1, display("U1"));
  fake->tap_fails = true;
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_EQ(fake->take_lines(),
            Lines{"MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."});
  EXPECT_FALSE(fake->displays[1].is_black());
  EXPECT_EQ(fake->reconfiguration, nullptr);
}

TEST_F(PrivacyTest, OnTwiceMakesOneTapAndOffWhileOffCallsNothing) {
  EXPECT_TRUE(MacSetPrivacyMode(false));
  // Turning off while already off must return before it even lists the displays.
  EXPECT_EQ(fake->calls, 0);
  add(1, display("U1"));
  const FakeDisplay original = fake->displays[1];
  EXPECT_TRUE(MacSetPrivacyMode(true));
  // The second turn-on must not save the tables again: they are black by now, and the turn-off
  // would then restore black. The comparison with `original` below would catch that.
  EXPECT_TRUE(MacSetPrivacyMode(true));
  EXPECT_EQ(fake->taps_created, 1);

  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_FALSE(fake->tap_alive);
  EXPECT_EQ(fake->displays[1].red, original.red);
  EXPECT_EQ(fake->displays[1].green, original.green);
  // A normal turn-off also asks for the system colour restore once, after which the saved tables
  // are dropped.
  EXPECT_EQ(fake->color_sync_restores, 1);
  EXPECT_EQ(fake->reconfiguration, nullptr);
  EXPECT_EQ(SavedGammaCountForTesting(), 0u);
  const int calls = fake->calls;
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(fake->calls, calls);
  EXPECT_TRUE(fake->take_lines().empty());
}

TEST_F(PrivacyTest, AnUnpluggedDisplayIsSkippedAtTurnOff) {
  add(1, display("U1"));
  add(2, display("U2"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // The display leaves the online list before the callback is called, so the module sees the state
  // that belongs to a removal. Its entry in the map stays.
  fake->online = {1};
  fake->reconfiguration(2, kRemoveFlag);
  EXPECT_EQ(fake->take_lines(), (Lines{"Display 2 removed during privacy mode",
                                       "Starting blackout monitor: after display removal"}));
  // Removal does not drop the saved table. Turn-off matches saved tables to online displays by
  // UUID, finds no U2 and skips it with a line, while display 1 is restored.
  EXPECT_EQ(SavedGammaCountForTesting(), 2u);
  EXPECT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(fake->take_lines(),
            Lines{"Display with UUID U2 no longer online, skipping gamma restore"});
  EXPECT_FALSE(fake->displays[1].is_black());
}

TEST_F(PrivacyTest, AnAddedDisplayIsSavedAndBlackedOut) {
  add(1, display("U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  add(3, display("U3"));
  // Copied before the callback turns the tables black, to compare with after the turn-off.
  const FakeDisplay original = fake->displays[3];
  fake->reconfiguration(3, kBeginConfigurationFlag | kAddFlag);  // the begin call is ignored
  EXPECT_TRUE(fake->take_lines().empty());
  fake->reconfiguration(3, kAddFlag);
  EXPECT_EQ(fake->take_lines(), (Lines{"Display 3 added during privacy mode, applying blackout",
                                       "Starting blackout monitor: after new display added"}));
  EXPECT_TRUE(fake->displays[3].is_black());
  // The new display's table is saved along with the first one, which is what allows its restore
  // below.
  EXPECT_EQ(SavedGammaCountForTesting(), 2u);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(fake->displays[3].red, original.red);
}

// A display that cannot be blacked out while the mode is on ends the mode, but through the main
// queue and not inside the callback. The second failure logs its own line, yet adds neither a
// second request line nor a second queue entry.
TEST_F(PrivacyTest, TwoFailingAddCallbacksQueueOneShutdown) {
  add(1, display("U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  FakeDisplay no_uuid;
  add(3, no_uuid);
  FakeDisplay zero = display("U4");
  zero.capacity = 0;
  add(4, zero);
  fake->reconfiguration(3, kAddFlag);
  fake->reconfiguration(4, kAddFlag);
  EXPECT_EQ(fake->take_lines(),
            (Lines{"Display 3 added during privacy mode, applying blackout",
                   "Failed to get UUID for newly added display 3, exiting privacy mode",
                   "Privacy mode shutdown requested: Failed to get UUID for newly added display",
                   "Display 4 added during privacy mode, applying blackout",
                   "DisplayReconfigurationCallback: Display 4 (UUID: U4) has zero gamma table "
                   "capacity, exiting privacy mode"}));
  EXPECT_EQ(fake->queued(), 1u);
  EXPECT_TRUE(PrivacyModeActiveForTesting());  // not on the spot
  fake->pump();
  EXPECT_EQ(fake->take_lines(), Lines{"Executing deferred privacy mode shutdown"});
  EXPECT_FALSE(PrivacyModeActiveForTesting());
  EXPECT_FALSE(fake->tap_alive);
  EXPECT_FALSE(fake->displays[1].is_black());
  EXPECT_EQ(fake->color_sync_restores, 1);
  // A new failure after the shutdown ran is a new request.
  fake->online = {1};
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // The map still holds display 3 without a UUID, so putting its id back online is enough to fail
  // again.
  fake->online.push_back(3);
  fake->reconfiguration(3, kAddFlag);
  EXPECT_EQ(fake->queued(), 1u);
}

TEST_F(PrivacyTest, AnAddedDisplayThatCannotBeReadOrBlackedOutRequestsTheShutdown) {
  add(1, display("U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  FakeDisplay unreadable = display("U5");
  unreadable.read_fails = true;
  add(5, unreadable);
  fake->reconfiguration(5, kAddFlag);
  Lines lines = fake->take_lines();
  // Entry 0 is the line about the added display. `at` throws if a line is missing, where plain
  // indexing would be undefined.
  EXPECT_EQ(lines.at(1),
            "DisplayReconfigurationCallback: Failed to get gamma table for display 5 (UUID: U5), "
            "exiting privacy mode");
  EXPECT_EQ(lines.at(2),
            "Privacy mode shutdown requested: Failed to get gamma table for newly added display");
  fake->pump();
  EXPECT_FALSE(PrivacyModeActiveForTesting());
  // The display is taken out completely so that the next turn-on succeeds and a different failure
  // can be tried.
  fake->displays.erase(5);
  fake->online = {1};
  ASSERT_TRUE(MacSetPrivacyMode(true));
  FakeDisplay failing = display("U6");
  // One failing write hits the blackout itself, after the table of display 6 has been read
  // successfully.
  failing.failing_writes = 1;
  add(6, failing);
  // Drops the lines of the first shutdown, so the count of four below covers the second failure
  // alone.
  fake->take_lines();
  fake->reconfiguration(6, kAddFlag);
  lines = fake->take_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "ApplyBlackoutToDisplay: Failed to set gamma for display 6 (error 1001)");
  EXPECT_EQ(lines[2],
            "DisplayReconfigurationCallback: Failed to blackout display 6 (UUID: U6), exiting "
            "privacy mode");
  EXPECT_EQ(lines[3], "Privacy mode shutdown requested: Failed to blackout newly added display");
}

TEST_F(PrivacyTest, MonitorReappliesOnlyAboveOneHundredth) {
  add(1, display("U1"));
  add(2, display("U2"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // A mode change on display 1 starts a monitor that watches every online display; the changes
  // below are made to display 2.
  fake->reconfiguration(1, kSetModeFlag);
  EXPECT_EQ(fake->take_lines(),
            (Lines{"Display 1 mode changed during privacy mode, reapplying blackout",
                   "Starting blackout monitor: after display mode change"}));
  // Exactly 0.01 is still accepted as black, so the ticks in these 200 ms log nothing and leave
  // the values alone.
  fake->displays[2].red.assign(4, 0.01f);
  fake->advance_to(fake->now_ms + 200);
  EXPECT_TRUE(fake->take_lines().empty());
  // One sample of one channel just above the limit is enough. The blackout then rewrites all three
  // channels, which also clears the 0.01 values left in red.
  fake->displays[2].green[3] = 0.0101f;
  fake->advance_to(fake->now_ms + 200);
  EXPECT_EQ(fake->take_lines(), Lines{"Gamma was restored by system, reapplying blackout"});
  EXPECT_TRUE(fake->displays[2].is_black());
}

// The first start is at t and the second at t + 3000, so the monitor has to end about 5000 ms
// after the second, at t + 8000. A second chain of ticks would show as two queued items.
TEST_F(PrivacyTest, ARestartedMonitorKeepsOneTickChainUntilFiveSecondsAfterTheLastStart) {
  add(1, display("U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  const std::uint64_t t = fake->now_ms;
  fake->reconfiguration(1, kRemoveFlag);
  fake->advance_to(t + 3000);
  EXPECT_LE(fake->queued(), 1u);
  fake->reconfiguration(1, kSetModeFlag);
  fake->take_lines();
  std::optional<std::uint64_t> ended_at;
  for (std::uint64_t at = t + 3000; at <= t + 9000; at += 50) {
    fake->advance_to(at);
    // Each tick may queue at most its successor, whatever the number of starts.
    EXPECT_LE(fake->queued(), 1u) << at - t;
    for (const std::string& line : fake->take_lines()) {
      if (line == "Blackout monitoring period ended") {
        // The end must be reported once; a second chain of ticks could report it again.
        EXPECT_FALSE(ended_at);
        // Reads the clock at the end of a 50 ms step, so the value can lie up to 50 ms after the
        // tick itself. The upper limit of 8200 leaves room for that and for the tick interval.
        ended_at = fake->now_ms;
      }
    }
  }
  ASSERT_TRUE(ended_at);
  EXPECT_GE(*ended_at - t, 8000u);
  EXPECT_LT(*ended_at - t, 8200u);
  EXPECT_EQ(fake->queued(), 0u);
}

TEST_F(PrivacyTest, TheMonitorStopsWhenPrivacyModeEnds) {
  add(1, display("U1"));
  ASSERT_TRUE(MacSetPrivacyMode(true));
  fake->reconfiguration(1, kRemoveFlag);
  ASSERT_TRUE(MacSetPrivacyMode(false));
  fake->take_lines();
  // A tick queued before the turn-off may still run in this second. It has to end without a line
  // and without queueing another.
  fake->advance_to(fake->now_ms + 1000);
  EXPECT_TRUE(fake->take_lines().empty());
  EXPECT_EQ(fake->queued(), 0u);
}

struct VerdictCase {
  std::int64_t user_data;
  std::int64_t state_id;
  TapVerdict verdict;
};

// tap_verdict is called directly with two numbers, so no fake platform is needed.
class TapRuleTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(TapRuleTest, MarkedPassHardwareDropsOthersPass) {
  EXPECT_EQ(tap_verdict(GetParam().user_data, GetParam().state_id), GetParam().verdict);
}

// An event is dropped only when its state id is 1 and its user data is not exactly 100. The value
// 99 shows that near matches do not pass, and ids 0 and -1 pass whatever the user data.
INSTANTIATE_TEST_SUITE_P(Events, TapRuleTest,
                         ::testing::Values(VerdictCase{100, 1, TapVerdict::kPass},
                                           VerdictCase{0, 1, TapVerdict::kDrop},
                                           VerdictCase{99, 1, TapVerdict::kDrop},
                                           VerdictCase{0, 0, TapVerdict::kPass},
                                           VerdictCase{100, 0, TapVerdict::kPass},
                                           VerdictCase{0, -1, TapVerdict::kPass}));

TEST_F(PrivacyTest, TheTapCallbackReadsTheFieldsAndReEnablesItself) {
  ASSERT_TRUE(MacSetPrivacyMode(true));
  ev::Event key;
  key.type = ev::EventType::kKeyDown;
  // The user data is left unset here and the key is dropped; setting it to 100 below lets the same
  // key pass.
  key.fields[ev::kFieldSourceStateId] = 1;
  EXPECT_EQ(fake->tap_callback(key.type, key), TapVerdict::kDrop);
  key.fields[ev::kFieldSourceUserData] = 100;
  EXPECT_EQ(fake->tap_callback(key.type, key), TapVerdict::kPass);
  // Mimics the system switching the tap off. The callback has to switch it on again, or input
  // blocking would silently end while the mode stays on. The notice itself passes and needs no
  // event fields.
  fake->tap_enabled = false;
  EXPECT_EQ(fake->tap_callback(ev::EventType::kTapDisabledByTimeout, ev::Event{}),
            TapVerdict::kPass);
  EXPECT_TRUE(fake->tap_enabled);
  fake->tap_enabled = false;
  EXPECT_EQ(fake->tap_callback(ev::EventType::kTapDisabledByUserInput, ev::Event{}),
            TapVerdict::kPass);
  EXPECT_TRUE(fake->tap_enabled);
  EXPECT_EQ(fake->take_lines(), (Lines{"EventTap was disabled by timeout, re-enabling",
                                       "EventTap was disabled by user input, re-enabling"}));
}

TEST_F(PrivacyTest, OffTheMainThreadWithNoLoopServingTurnOnFails) {
  // With serving off, main_sync answers false at once and the turn-on fails with it. Left on, the
  // call would wait for a pump that never comes, since this thread is waiting for the answer.
  fake->serving = false;
  auto answer = std::async(std::launch::async, [] { return MacSetPrivacyMode(true); });
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(fake->taps_created, 0);
}

// Just as a call from another thread needs the main thread for the tap, the main thread runs
// a reconfiguration callback, which takes the state lock: the call must not be holding it.
struct CrossingCase {
  const char* label;
  bool start_on;
  bool turn_on;
};

class CrossingTest : public PrivacyTest, public ::testing::WithParamInterface<CrossingCase> {};

TEST_P(CrossingTest, ACallFromAnotherThreadDuringAReconfigurationCallbackCompletes) {
  add(1, display("U1"));
  // The system keeps calling the callback it was given; take it from a first cycle.
  ASSERT_TRUE(MacSetPrivacyMode(true));
  // A copy, because turning off clears the fake's own callback, and the TurnOn case delivers it
  // while the mode is still off.
  const auto callback = fake->reconfiguration;
  if (!GetParam().start_on) {
    ASSERT_TRUE(MacSetPrivacyMode(false));
  }
  fake->take_lines();

  // The calling thread waits (up to two seconds) until the callback has run on the main thread.
  std::atomic<bool> sync_requested{false};
  std::atomic<bool> delivered{false};
  // Holds the calling thread at the moment it asks for the main thread. If it held the state lock
  // here, the callback below would block on that lock and neither side could go on.
  fake->on_sync_request = [&] {
    sync_requested = true;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!delivered && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  };
  auto answer =
      std::async(std::launch::async, [on = GetParam().turn_on] { return MacSetPrivacyMode(on); });
  // Longer than the two seconds the hook may wait, so the hook's own limit runs out first.
  const auto limit = std::chrono::steady_clock::now() + 4s;
  while (answer.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit) {
    // Delivers the callback once, and only after the other thread has reached its request;
    // earlier, the two would not overlap. The flag is set after the callback returns, which
    // releases the hook.
    if (sync_requested && !delivered) {
      callback(1, kSetModeFlag);
      delivered = true;
    }
    fake->wait_for_work();
    // The other thread's queued work runs here, on the thread the fake regards as main; without
    // this its main_sync would never return.
    fake->pump();
  }
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  // Also proves that the call did ask for the main thread: without a request the callback would
  // not have been delivered and the case would test nothing.
  EXPECT_TRUE(delivered);
  EXPECT_EQ(PrivacyModeActiveForTesting(), GetParam().turn_on);
  EXPECT_EQ(fake->tap_alive, GetParam().turn_on);
}

// Each case starts in the state opposite to the one it asks for, so the call has real work to do
// and cannot return early.
INSTANTIATE_TEST_SUITE_P(Calls, CrossingTest,
                         ::testing::Values(CrossingCase{"TurnOn", false, true},
                                           CrossingCase{"TurnOff", true, false}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace macos_privacy
