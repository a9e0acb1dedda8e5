/*
 * Replays sequences of update_call_audio_input and checks the held device, the logged restart
 * lines and the restart request. An unforced update only fills an empty slot, while a forced one
 * replaces the value and asks for a restart if it differs.
 */
#include "src/server/audio_service/audio_service.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "libs/trov_common/src/log/log.h"

namespace corvend_remote::server::audio_service {
namespace {

constexpr char kRestartLine[] = "restart the audio service, freezing now...";

struct Update {
  std::optional<std::string> device;
  bool force;
};

struct AudioCase {
  const char* label;
  std::vector<Update> updates;
  std::optional<std::string> held;
  // Also decides the expected restart flag: set if at least one line is due.
  std::size_t restart_lines;
};

void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.label; }

class CallAudioInputTest : public ::testing::TestWithParam<AudioCase> {
 protected:
  // The held device and the request outlive a test, so both ends reset them.
  void SetUp() override { ResetAudioServiceForTesting(); }
  void TearDown() override { ResetAudioServiceForTesting(); }
};

TEST_P(CallAudioInputTest, StoresAndRequestsTheRestartOnChange) {
  // Must exist before the first update to see its line.
  trov_common::log::CaptureForTesting capture;
  for (const Update& u : GetParam().updates) update_call_audio_input(u.device, u.force);
  EXPECT_EQ(current_call_audio_input(), GetParam().held);
  EXPECT_EQ(capture.count(kRestartLine), GetParam().restart_lines);
  EXPECT_EQ(audio_restart_requested(), GetParam().restart_lines > 0);
  // Covers whatever was captured, so a stray line from another target or level fails too.
  for (const auto& e : capture.entries()) {
    EXPECT_EQ(e.target, "corvend_remote::server::audio_service");
    EXPECT_EQ(e.level, trov_common::log::Level::Info);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CallAudioInputTest,
    ::testing::Values(
        AudioCase{"UnforcedFirstValueIsStored", {{"Mic A", false}}, "Mic A", 1},
        AudioCase{"UnforcedSecondValueIsDropped", {{"Mic A", false}, {"Mic B", false}}, "Mic A", 1},
        AudioCase{"ForcedReplaces", {{"Mic A", false}, {"Mic B", true}}, "Mic B", 2},
        AudioCase{"ForcedSameTextIsQuiet", {{"Mic A", true}, {"Mic A", true}}, "Mic A", 1},
        AudioCase{"ForcedNoneOverNoneIsQuiet", {{std::nullopt, true}}, std::nullopt, 0},
        AudioCase{"ForcedNoneClears", {{"Mic A", true}, {std::nullopt, true}}, std::nullopt, 2},
        AudioCase{"EmptyTextIsAValue", {{"", false}, {"Mic A", false}}, "", 1}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace corvend_remote::server::audio_service
