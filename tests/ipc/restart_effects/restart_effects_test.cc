/*
 * Drives the restart effects from end to end: one set of options is stored, a snapshot is taken, a
 * second set is stored, and the effects are applied against the snapshot. What the effects did is
 * then read back from the log, the rendezvous and audio restart flags, the TLS cache and the
 * account access sessions. All of that state is reached through free functions and outlives a
 * single test, so the fixture resets it on both sides of each test. The snapshot has to be taken
 * between the two stores, because the effects follow from the difference between it and the
 * options stored when they are applied.
 */
#include "src/ipc/restart_effects/restart_effects.h"

#include <gtest/gtest.h>

#include <ostream>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/tls/tls_cache.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/connection/account_access.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace corvend_remote::ipc {
namespace {

namespace config = trov_common::config;
using config::OptionMap;

// Both messages are compared word for word with the captured log, and this one also decides
// whether the rendezvous flags are expected to be set.
constexpr char kServerRestart[] = "server restart";
constexpr char kAudioRestart[] = "restart the audio service, freezing now...";
// The TLS choice is remembered and looked up under this same URL, so a missing entry afterwards
// means that the cache was cleared.
constexpr char kTlsUrl[] = "https://api.example:443/x";

// Takes the map by value and overwrites the three server options in the copy. The account access
// cases use it for both sides, so the servers are equal before and after and only the access
// option differs, which is why those cases expect no restart line.
OptionMap builtin_servers_with(OptionMap options) {
  options["api-server"] = std::string(config::builtin_api_server());
  options["custom-rendezvous-server"] = std::string(config::builtin_rendezvous_host());
  options["key"] = std::string(config::builtin_server_key());
  return options;
}

// The defaults describe a request without any effect, so a case names only what departs from that.
// An option present in `before` and absent from `after` counts as removed, as in
// AllowWebsocketCleared.
struct EffectsCase {
  const char* label;
  OptionMap before = {};
  OptionMap after = {};
  std::optional<std::string> held_voice = {};  // voice-call input applied before the request
  // Expected:
  std::vector<std::string> lines = {};  // the effects' log lines, in order
  bool tls_cleared = false;
  bool audio_restart = false;
  // The input in force afterwards, not a change: a case that holds a voice input and leaves it
  // alone must repeat it here.
  std::optional<std::string> voice = {};
  bool revoked = false;
};

// gtest finds this by argument-dependent lookup and prints the label in failure messages in place
// of the raw bytes of the struct.
void PrintTo(const EffectsCase& c, std::ostream* os) { *os << c.label; }

// Joining the parameter interface to the config fixture lets one class serve both the table of
// cases and the plain TEST_F below, which must not call GetParam().
class RestartEffectsTest : public config::testing::ConfigStoreTest,
                           public ::testing::WithParamInterface<EffectsCase> {
 protected:
  // The base sets up the config store first and TearDown undoes the steps in reverse, so the
  // resets run while the store is still in place.
  void SetUp() override {
    ConfigStoreTest::SetUp();
    reset_effects();
  }
  void TearDown() override {
    reset_effects();
    ConfigStoreTest::TearDown();
  }
  static void reset_effects() {
    trov_common::tls::clear_tls_caches();
    rendezvous_mediator::ResetRendezvousRestartForTesting();
    server::audio_service::ResetAudioServiceForTesting();
    server::connection::ResetAccountAccessForTesting();
  }
  // The stored options as a push would leave them; serial 4 lets "rendezvous-servers" count.
  static void store_options(OptionMap options) {
    // Starts from the current record so that fields other than the serial and the options keep
    // their values. The options map is replaced as a whole, not merged.
    config::Config2 record = config::config2_snapshot();
    record.serial = 4;
    record.options = std::move(options);
    config::replace_config2(std::move(record));
  }
};

// The order of the setup matters: the old options and the held voice input come first, then the
// starting values are read, then the snapshot is taken, and only then are the new options stored.
TEST_P(RestartEffectsTest, ComparesAndRaisesInOrder) {
  const EffectsCase& c = GetParam();
  store_options(c.before);
  if (c.held_voice) server::audio_service::update_call_audio_input(c.held_voice, true);
  // Read after the held voice input is applied, so whatever that call does to the flag belongs to
  // the starting state and not to the effects under test.
  const bool audio_before = server::audio_service::audio_restart_requested();
  // Plants an entry so that clearing the cache can be seen.
  trov_common::tls::remember_tls_choice(kTlsUrl, trov_common::tls::TlsType::NativeTls, false);
  // This local pointer keeps the session object alive to the end of the test, so a session count
  // of zero can't come from the object having expired.
  auto session = std::make_shared<int>(1);
  server::connection::AddAccountAccessSessionForTesting({"p", "a", session});
  const auto revocations = server::connection::account_access_revocations();

  const RestartOptionsSnapshot snapshot = capture_restart_options();
  store_options(c.after);
  // Created after both stores, so that only lines logged while the effects are applied are
  // compared.
  trov_common::log::CaptureForTesting capture;
  apply_restart_effects(snapshot);

  std::vector<std::string> lines;
  for (const auto& e : capture.entries()) {
    // Only these two modules' lines take part in the order check; a line from another target
    // doesn't disturb it.
    if (e.target == "corvend_remote::rendezvous_mediator" ||
        e.target == "corvend_remote::server::audio_service") {
      EXPECT_EQ(e.level, trov_common::log::Level::Info) << e.message;
      lines.push_back(e.message);
    }
  }
  // Comparing whole vectors checks order and number together: a restart logged twice fails just as
  // a missing one does.
  EXPECT_EQ(lines, c.lines);
  // Derived from the expected lines, so the cases need no separate field. AudioInputOnly lists
  // just the audio line, which gives false, and both rendezvous flags must then be down.
  const bool restart = std::count(c.lines.begin(), c.lines.end(), kServerRestart) > 0;
  const auto flags = rendezvous_mediator::rendezvous_restart_flags();
  EXPECT_EQ(flags.first, restart);
  EXPECT_EQ(flags.second, restart);
  EXPECT_EQ(trov_common::tls::cached_tls_type(kTlsUrl).has_value(), !c.tls_cleared);
  EXPECT_EQ(server::audio_service::audio_restart_requested(), audio_before || c.audio_restart);
  EXPECT_EQ(server::audio_service::current_call_audio_input(), c.voice);
  // The counter is compared with its earlier value, so its starting point doesn't matter; a
  // revocation adds exactly one and empties the session list.
  EXPECT_EQ(server::connection::account_access_revocations(), revocations + (c.revoked ? 1 : 0));
  EXPECT_EQ(server::connection::AccountAccessSessionCountForTesting(), c.revoked ? 0u : 1u);
}

// Two changed server options still give one line (DisableUdpWithApiServerLogsOnce), and the same
// servers in another order count as a change. Account access revokes sessions when it goes from Y
// to N, not from N to Y. In OtherOptionsOnly the audio input is equal on both sides, so the
// changed theme and the added language raise nothing.
INSTANTIATE_TEST_SUITE_P(
    Changes, RestartEffectsTest,
    ::testing::Values(
        EffectsCase{.label = "TlsFallbackOnly",
                    .after = {{"allow-insecure-tls-fallback", "Y"}},
                    .lines = {kServerRestart},
                    .tls_cleared = true},
        EffectsCase{.label = "TlsFallbackAndAudioInput",
                    .before = {{"audio-input", "Line In"}},
                    .after = {{"allow-insecure-tls-fallback", "Y"}, {"audio-input", "USB Mic"}},
                    .lines = {kServerRestart, kAudioRestart},
                    .tls_cleared = true,
                    .audio_restart = true},
        EffectsCase{.label = "DisableUdpWithApiServerLogsOnce",
                    .after = {{"disable-udp", "Y"}, {"api-server", "https://api.other.example"}},
                    .lines = {kServerRestart}},
        EffectsCase{
            .label = "StopService", .after = {{"stop-service", "Y"}}, .lines = {kServerRestart}},
        EffectsCase{.label = "AllowWebsocketCleared",
                    .before = {{"allow-websocket", "Y"}},
                    .lines = {kServerRestart}},
        EffectsCase{.label = "ApiServerAlone",
                    .after = {{"api-server", "https://x.example"}},
                    .lines = {kServerRestart}},
        EffectsCase{.label = "ServerListReordered",
                    .before = {{"rendezvous-servers", "a.example,b.example"}},
                    .after = {{"rendezvous-servers", "b.example,a.example"}},
                    .lines = {kServerRestart}},
        EffectsCase{.label = "CustomServerSet",
                    .after = {{"custom-rendezvous-server", "rs.mine.example"}},
                    .lines = {kServerRestart}},
        EffectsCase{.label = "AudioInputOnly",
                    .after = {{"audio-input", "USB Mic"}},
                    .lines = {kAudioRestart},
                    .audio_restart = true},
        EffectsCase{.label = "VoiceCallInputOnly",
                    .after = {{"voice-call-input", "Headset"}},
                    .lines = {kAudioRestart},
                    .audio_restart = true,
                    .voice = "Headset"},
        // The option moved to the device already applied: nothing to log.
        EffectsCase{.label = "VoiceCallInputAlreadyApplied",
                    .after = {{"voice-call-input", "Headset"}},
                    .held_voice = "Headset",
                    .voice = "Headset"},
        EffectsCase{.label = "AccountAccessSwitchedOff",
                    .before = builtin_servers_with({{"corvend-account-access", "Y"}}),
                    .after = builtin_servers_with({{"corvend-account-access", "N"}}),
                    .revoked = true},
        EffectsCase{.label = "AccountAccessSwitchedOn",
                    .before = builtin_servers_with({{"corvend-account-access", "N"}}),
                    .after = builtin_servers_with({{"corvend-account-access", "Y"}})},
        EffectsCase{.label = "OtherOptionsOnly",
                    .before = {{"theme", "dark"}, {"audio-input", "Mic"}},
                    .after = {{"theme", "light"}, {"audio-input", "Mic"}, {"lang", "de"}}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Only the two end points are compared: the options stored in between differ from the snapshot,
// but the last store restores both values before the effects run.
TEST_F(RestartEffectsTest, AValueChangedAndChangedBackRaisesNothing) {
  store_options({{"disable-udp", "N"}, {"audio-input", "Mic"}});
  const RestartOptionsSnapshot snapshot = capture_restart_options();
  store_options({{"disable-udp", "Y"}, {"audio-input", "Other"}});
  store_options({{"disable-udp", "N"}, {"audio-input", "Mic"}});
  trov_common::log::CaptureForTesting capture;
  apply_restart_effects(snapshot);
  // The sum of two counts is zero only if neither message was logged.
  EXPECT_EQ(capture.count(kServerRestart) + capture.count(kAudioRestart), 0u);
  EXPECT_FALSE(rendezvous_mediator::rendezvous_restart_flags().first);
  EXPECT_FALSE(server::audio_service::audio_restart_requested());
}

}  // namespace
}  // namespace corvend_remote::ipc
