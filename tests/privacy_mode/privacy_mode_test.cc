/*
 * Tests who may turn privacy mode on and off, and when the native switch is really called. The
 * table test drives one backend directly from a chosen owner through one operation. The later
 * tests go through the process-wide current backend, its registered creators and the options
 * snapshot, which the fixture resets around each test. In both groups FakeNative stands in for the
 * system, and its ordered call list shows side effects that return values hide, such as a replaced
 * backend switching itself off.
 */
#include "src/privacy_mode/privacy_mode.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "libs/trov_common/src/config/options.h"
#include "src/ui_interface/options_snapshot.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace corvend_remote::privacy_mode {
namespace {

using trov_common::config::testing::ConfigStoreTest;

// A native switch that records its calls and answers as told.
struct FakeNative {
  // In call order, true for on and false for off. A refused call is recorded too.
  std::vector<bool> calls;
  bool answer = true;
  // The returned function keeps a pointer to this object, so the FakeNative must outlive any
  // backend holding it, including that backend's destructor.
  NativePrivacySwitch as_switch() {
    return [this](bool on) {
      calls.push_back(on);
      return answer;
    };
  }
};

enum class Op { kEnable, kDisable, kCheckEnable, kCheckDisable };

// One row of the ownership rule: starting owner, operation, native reply, then the expected
// result, owner and native calls.
struct OwnerCase {
  const char* label;
  ConnId owner;  // set through a successful enable first (0: none)
  Op op;
  ConnId conn;
  // Applies to the tested operation only; the enable that sets up the owner gets true.
  bool native_answer;
  // The answer: a boolean for enable and the enable check, none for the others; or an error.
  std::optional<bool> answer;
  const char* error;  // empty: no error
  ConnId owner_after;
  std::vector<bool> native_calls;
};

class OwnerTableTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerTableTest, AnswersAndOwnerFollowTheRule) {
  const OwnerCase& c = GetParam();
  FakeNative native;
  MacPrivacyModeBackend backend("privacy_mode_impl_macos", native.as_switch());
  // A starting owner is reached through a real enable, since connection 0 stands for nobody.
  if (c.owner != 0) {
    ASSERT_TRUE(backend.enable_for(c.owner).value());
  }
  // Forgets the setup call, so native_calls lists just what the tested operation caused.
  native.calls.clear();
  native.answer = c.native_answer;

  // Stays empty for the two disable operations, whose success carries no value, and for errors,
  // which are compared as text instead.
  std::optional<bool> answer;
  std::string error;
  switch (c.op) {
    case Op::kEnable:
    case Op::kCheckEnable: {
      auto r =
          c.op == Op::kEnable ? backend.enable_for(c.conn) : backend.check_enable_allowed(c.conn);
      if (r) {
        answer = *r;
      } else {
        error = r.error().text();
      }
      break;
    }
    case Op::kDisable:
    case Op::kCheckDisable: {
      auto r = c.op == Op::kDisable ? backend.disable_for(c.conn, PrivacyModeState::OffByPeer)
                                    : backend.check_disable_allowed(c.conn);
      if (!r) error = r.error().text();
      break;
    }
  }
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(backend.owner_connection(), c.owner_after);
  EXPECT_EQ(native.calls, c.native_calls);
  // The backend is declared after native and so is destroyed first. Its destructor calls the
  // switch once more, and that call gets a yes again instead of the row's reply.
  native.answer = true;
}

// Compared in full, so a change of wording in the backend fails these tests.
constexpr char kOccupied[] = "Privacy occupied by another one.";
constexpr char kNotOwner[] = "Failed to turn off privacy mode that belongs to someone else.";

// Connection 0 shows the edges: enabling it while free matches the owner 0 and answers true
// without a native call, and disabling with it works whoever owns the mode. The enable check has
// three outcomes: true for the owner, false when free, an error for another. When the native call
// fails, the owner stays as it was: 0 after a failed enable, 5 after a failed disable.
INSTANTIATE_TEST_SUITE_P(
    Rules, OwnerTableTest,
    ::testing::Values(
        OwnerCase{"EnableFree", 0, Op::kEnable, 5, true, true, "", 5, {true}},
        OwnerCase{"EnableAgainByOwner", 5, Op::kEnable, 5, true, true, "", 5, {}},
        OwnerCase{"EnableByAnother", 5, Op::kEnable, 6, true, std::nullopt, kOccupied, 5, {}},
        OwnerCase{"EnableNobodyWhileFree", 0, Op::kEnable, 0, true, true, "", 0, {}},
        OwnerCase{"EnableNativeFails",
                  0,
                  Op::kEnable,
                  5,
                  false,
                  std::nullopt,
                  "Failed to turn on privacy mode",
                  0,
                  {true}},
        OwnerCase{"DisableByAnother", 5, Op::kDisable, 6, true, std::nullopt, kNotOwner, 5, {}},
        OwnerCase{"DisableByNobody", 5, Op::kDisable, 0, true, std::nullopt, "", 0, {false}},
        OwnerCase{"DisableByOwner", 5, Op::kDisable, 5, true, std::nullopt, "", 0, {false}},
        OwnerCase{"DisableWhileFree", 0, Op::kDisable, 6, true, std::nullopt, "", 0, {false}},
        OwnerCase{"DisableNativeFails",
                  5,
                  Op::kDisable,
                  5,
                  false,
                  std::nullopt,
                  "Failed to turn off privacy mode",
                  5,
                  {false}},
        OwnerCase{"CheckEnableOwner", 5, Op::kCheckEnable, 5, true, true, "", 5, {}},
        OwnerCase{
            "CheckEnableAnother", 5, Op::kCheckEnable, 6, true, std::nullopt, kOccupied, 5, {}},
        OwnerCase{"CheckEnableFree", 0, Op::kCheckEnable, 5, true, false, "", 0, {}},
        OwnerCase{"CheckDisableNobody", 5, Op::kCheckDisable, 0, true, std::nullopt, "", 5, {}},
        OwnerCase{
            "CheckDisableAnother", 5, Op::kCheckDisable, 6, true, std::nullopt, kNotOwner, 5, {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(MacBackendTest, ClearingAndDestructionTurnItOff) {
  FakeNative native;
  {
    MacPrivacyModeBackend backend("k", native.as_switch());
    EXPECT_FALSE(backend.works_asynchronously());
    EXPECT_TRUE(backend.prepare());
    ASSERT_TRUE(backend.enable_for(3).value());
    backend.clear_privacy_state();
    EXPECT_EQ(backend.owner_connection(), 0);
    EXPECT_EQ(backend.backend_key(), "k");
  }
  // One entry each for the enable, the clearing and the destructor. The last comes even though the
  // owner was already 0.
  EXPECT_EQ(native.calls, (std::vector<bool>{true, false, false}));
}

// Current backend, creators and snapshot are process-wide, so they are reset on both sides of each
// test.
class CurrentBackendTest : public ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    ui_interface::ResetOptionsSnapshotForTesting();
    ResetPrivacyBackendsForTesting(native.as_switch());
  }
  void TearDown() override {
    // Drops the switch that points into the member native before the fixture goes away.
    ResetPrivacyBackendsForTesting({});
    ui_interface::ResetOptionsSnapshotForTesting();
    ConfigStoreTest::TearDown();
  }
  std::string current_key() {
    // Remains only if the callback gets a null backend, which keeps that case apart from an empty
    // key.
    std::string key = "(none)";
    with_current_privacy_backend([&](PrivacyModeBackend* b) {
      if (b) key = b->backend_key();
    });
    return key;
  }
  ConnId current_owner() {
    // Tells a missing backend (-1) from one without an owner (0).
    ConnId owner = -1;
    with_current_privacy_backend([&](PrivacyModeBackend* b) {
      if (b) owner = b->owner_connection();
    });
    return owner;
  }
  FakeNative native;
};

TEST_F(CurrentBackendTest, AnyStoredKeyGivesThisSystemsBackend) {
  trov_common::config::override_options().set("privacy-mode-impl-key", "privacy_mode_impl_other");
  EXPECT_EQ(current_key(), "privacy_mode_impl_macos");
  EXPECT_TRUE(native.calls.empty());  // creating it never turns privacy mode on
}

TEST_F(CurrentBackendTest, SwitchingToTheCurrentKeyTouchesNothing) {
  with_current_privacy_backend([](PrivacyModeBackend* b) { ASSERT_TRUE(b->enable_for(5)); });
  switch_privacy_backend("privacy_mode_impl_macos");
  EXPECT_EQ(current_owner(), 5);
  // A backend created anew would have added a false from the old one's destructor and lost owner
  // 5.
  EXPECT_EQ(native.calls, std::vector<bool>{true});
}

TEST_F(CurrentBackendTest, AnUnknownKeyLeavesTheCurrentBackend) {
  with_current_privacy_backend([](PrivacyModeBackend* b) { ASSERT_TRUE(b->enable_for(5)); });
  switch_privacy_backend("privacy_mode_impl_unknown");
  EXPECT_EQ(current_key(), "privacy_mode_impl_macos");
  EXPECT_EQ(current_owner(), 5);
  EXPECT_EQ(native.calls, std::vector<bool>{true});
}

TEST_F(CurrentBackendTest, ASecondCreatorReplacesTheBackendAndTheOldOneTurnsOff) {
  FakeNative second;
  // The creator and the backends it makes refer to the local second, which forces the reset at the
  // end of this test.
  register_privacy_backend("test_backend", [&second](const std::string& key) {
    return std::make_unique<MacPrivacyModeBackend>(key, second.as_switch());
  });
  with_current_privacy_backend([](PrivacyModeBackend* b) { ASSERT_TRUE(b->enable_for(5)); });
  switch_privacy_backend("test_backend");
  EXPECT_EQ(current_key(), "test_backend");
  EXPECT_EQ(current_owner(), 0);
  // The false comes from the replaced backend going away. The new one starts without an owner.
  EXPECT_EQ(native.calls, (std::vector<bool>{true, false}));

  // The close path disables whatever is current, for nobody in particular.
  with_current_privacy_backend([](PrivacyModeBackend* b) { ASSERT_TRUE(b->enable_for(7)); });
  // The result has two layers: the outer one is checked first, then the inner one holds the
  // outcome of the disable itself.
  const auto result = disable_current_privacy_backend(0, PrivacyModeState::OffByPeer);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(current_owner(), 0);
  EXPECT_EQ(second.calls, (std::vector<bool>{true, false}));
  // Must run before second leaves scope, because the current backend would otherwise call a dead
  // switch when TearDown replaces it.
  ResetPrivacyBackendsForTesting(native.as_switch());
}

TEST_F(CurrentBackendTest, DisableForAnotherConnectionFailsThroughTheCurrentBackend) {
  with_current_privacy_backend([](PrivacyModeBackend* b) { ASSERT_TRUE(b->enable_for(5)); });
  const auto result = disable_current_privacy_backend(6, PrivacyModeState::OffSucceeded);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The outer layer is set and the refusal sits in the inner one, with the same text the backend
  // gives directly.
  EXPECT_EQ(result->error().text(), kNotOwner);
  EXPECT_EQ(current_owner(), 5);
}

TEST_F(CurrentBackendTest, TheSnapshotKeepsItsFirstValues) {
  trov_common::config::override_options().set("privacy-mode-impl-key", "first");
  EXPECT_EQ(ui_interface::snapshot_option_value("privacy-mode-impl-key"), "first");
  trov_common::config::override_options().set("privacy-mode-impl-key", "second");
  // The first read above fixed the value, so the later change of the option is not seen through
  // either accessor. The fixture's reset makes that first read happen inside this test.
  EXPECT_EQ(ui_interface::snapshot_option_value("privacy-mode-impl-key"), "first");
  EXPECT_EQ(ui_interface::snapshot_option_value_api("privacy-mode-impl-key"), "first");
  EXPECT_EQ(ui_interface::snapshot_option_value("no-such-option"), "");
}

}  // namespace
}  // namespace corvend_remote::privacy_mode
