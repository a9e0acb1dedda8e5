// Single configuration values over IPC: the Config name table, its writes, and the computed
// local option values.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/device_id.h"
#include "libs/trov_common/src/config/key_pair.h"
#include "libs/trov_common/src/config/local_prefs.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/password_security.h"
#include "libs/trov_common/src/config/permanent_password.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/ipc/data/data_json.h"
#include "src/ipc/dispatch/arm_values.h"
#include "src/server/audio_service/audio_service.h"
#include "tests/ipc/dispatch/dispatch_test_env.h"

namespace corvend_remote::ipc {
namespace {

namespace config = trov_common::config;
using trov_common::log::CaptureForTesting;

// Asks the dispatcher for single named values, or writes them, and compares the replies with the
// configuration stores. A message without a value is a read and one with a value is a write; the
// two helpers here wrap those forms, and the tests prepare or inspect the stores directly through
// the config functions. Reads that need only a prepared store run from a table, while those that
// depend on a change of state have tests of their own. The computed option defaults are checked
// both by direct call and through a message, and the text helpers by direct call alone.
class ConfigArmTest : public testing::DispatchTest {
 protected:
  void SetUp() override {
    testing::DispatchTest::SetUp();
    // The stores outlive a single test, so the audio input and key pair are reset on both sides of
    // it.
    server::audio_service::ResetAudioServiceForTesting();
    config::ResetKeyPairCacheForTesting();
  }
  void TearDown() override {
    server::audio_service::ResetAudioServiceForTesting();
    config::ResetKeyPairCacheForTesting();
    testing::DispatchTest::TearDown();
  }
  std::optional<std::string> read(const std::string& name) {
    auto got = ask(Data(msg::Config{name, std::nullopt}));
    EXPECT_TRUE(got && std::holds_alternative<msg::Config>(*got)) << name;
    // Silence becomes "(no reply)" and not an empty optional, because an empty optional is a
    // legitimate answer: the name was answered without a value. A test expecting nullopt thus
    // cannot pass on a missing reply.
    if (!got || !std::holds_alternative<msg::Config>(*got)) return "(no reply)";
    EXPECT_EQ(std::get<msg::Config>(*got).name, name);
    return std::get<msg::Config>(*got).value;
  }
  // A write, then a read of `probe`: the write's own reply, if any, comes first.
  std::optional<Data> write(const std::string& name, const std::string& value) {
    // Most writes tested here get no reply, so for them the 300 ms pass and nullopt is the
    // expected result.
    auto got = ask(Data(msg::Config{name, value}), std::chrono::milliseconds(300));
    // A closed connection could also yield no reply, so the connection must still be up for
    // nullopt to mean silence.
    EXPECT_FALSE(ended_);
    return got;
  }
};

// The expectation is a function because some values, such as the temporary password or a freshly
// made salt, are known only when the test runs, after prepare.
struct ReadCase {
  const char* name;
  std::function<void()> prepare;
  std::function<std::optional<std::string>()> expected;
};

// Found by the test framework through the argument's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ConfigReadTest : public ConfigArmTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ConfigReadTest, AnswersTheTableValue) {
  // Prepare has to run first, since both the expectation and the reply are taken from the stores
  // it fills.
  GetParam().prepare();
  const std::optional<std::string> want = GetParam().expected();
  EXPECT_EQ(read(GetParam().name), want);
}

// Wraps a fixed answer in the function form that ReadCase needs; the value is copied into the
// closure, so it outlives the argument.
std::function<std::optional<std::string>()> value(std::optional<std::string> v) {
  return [v] { return v; };
}

// "permanent-password" is answered without a value even after one has been set, and "hide_cm"
// likewise under the stock name. The last two rows are near misses in case and punctuation: names
// match exactly, and an unmatched one still gets a reply.
INSTANTIATE_TEST_SUITE_P(
    Names, ConfigReadTest,
    ::testing::Values(
        ReadCase{"id", [] { config::store_device_id("123456789"); }, value("123456789")},
        ReadCase{"salt", [] { config::store_salt("pepper"); }, value("pepper")},
        ReadCase{"unlock-pin", [] { config::store_unlock_pin("2468"); }, value("2468")},
        ReadCase{"temporary-password", [] {},
                 [] { return std::optional<std::string>(config::temporary_password_value()); }},
        ReadCase{"permanent-password", [] { (void)config::change_permanent_password("secret"); },
                 value(std::nullopt)},
        ReadCase{"voice-call-input", [] {}, value(std::nullopt)},
        ReadCase{"trusted-devices", [] {}, value("[]")},
        ReadCase{"rendezvous_servers",
                 [] {
                   config::store_serial(4);
                   config::store_option("rendezvous-servers", "a.example,b.example");
                 },
                 value("a.example,b.example")},
        ReadCase{"permanent-password-set", [] {}, value("N")},
        ReadCase{"permanent-password-is-preset", [] {}, value("N")},
        ReadCase{"permanent-password-storage-and-salt",
                 [] { (void)config::change_permanent_password("secret"); },
                 [] {
                   // Read back from the store, so the reply must be the storage text, a newline
                   // and the salt, in that order.
                   auto [storage, salt] = config::permanent_password_storage_and_salt();
                   EXPECT_TRUE(storage.starts_with("01"));
                   return std::optional<std::string>(storage + "\n" + salt);
                 }},
        ReadCase{"hide_cm", [] {}, value(std::nullopt)},
        ReadCase{"Rendezvous_servers", [] {}, value(std::nullopt)},
        ReadCase{"rendezvous-server", [] {}, value(std::nullopt)}),
    [](const auto& p) {
      // Test names may hold only letters, digits and underscores, so hyphens are replaced. The
      // results must stay unique: "rendezvous-server" already becomes "rendezvous_server", so a
      // row of that spelling would clash with it.
      std::string name = p.param.name;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

// Walks through three answers: no value under the stock name, "false" under a custom name without
// the options, "true" once all three are stored.
TEST_F(ConfigArmTest, HideCmIsAnsweredOnlyUnderACustomName) {
  EXPECT_EQ(read("hide_cm"), std::nullopt);  // the stock name
  trov_common::paths::set_app_name_setting("Custom");
  const auto refused = read("hide_cm");
  config::store_option("approve-mode", "password");
  config::store_option("verification-method", "use-permanent-password");
  config::store_option("allow-hide-cm", "Y");
  const auto allowed = read("hide_cm");
  // The name is process-wide, so it goes back before the comparisons. The options stay stored,
  // which makes the name the only difference for the last read.
  trov_common::paths::set_app_name_setting(std::string(trov_common::paths::kBuiltinAppName));
  EXPECT_EQ(refused, "false");
  EXPECT_EQ(allowed, "true");
  EXPECT_EQ(read("hide_cm"), std::nullopt);  // stock again, whatever the options say
}

TEST_F(ConfigArmTest, RendezvousServerIsTheCurrentOneThenTheList) {
  config::store_serial(4);
  config::store_option("rendezvous-servers", "a.example,b.example");
  config::update_config2([](config::Config2& c) {
    c.rendezvous_server = "c.example:21116";
    return true;
  });
  // The current server comes first with its port kept, then the list as stored, joined by a comma.
  // The plural name "rendezvous_servers" answers with the list alone.
  EXPECT_EQ(read("rendezvous_server"), "c.example:21116,a.example,b.example");
}

TEST_F(ConfigArmTest, FingerprintOnlyOnceTheKeyIsConfirmed) {
  EXPECT_EQ(read("fingerprint"), std::nullopt);
  config::store_key_confirmed(true);
  const auto fingerprint = read("fingerprint");
  ASSERT_TRUE(fingerprint);
  // A 32-byte key gives 64 hex digits in 16 groups of four, with 15 spaces between them: 64 + 15 =
  // 79.
  EXPECT_EQ(fingerprint->size(), 79u);
  EXPECT_EQ(*fingerprint, fingerprint_text(config::device_key_pair().public_key));
}

// The counterpart of the table row that expects "N" when no password has been set.
TEST_F(ConfigArmTest, PermanentPasswordFlagsFollowTheStore) {
  ASSERT_TRUE(config::change_permanent_password("secret"));
  EXPECT_EQ(read("permanent-password-set"), "Y");
}

TEST_F(ConfigArmTest, EmptyIdWriteIsRefusedWithAWarning) {
  config::store_device_id("111111111");
  // Confirmed beforehand because an accepted id write clears this flag; that it is still set
  // afterwards shows the refusal came before any side effect.
  config::store_key_confirmed(true);
  CaptureForTesting log;
  EXPECT_EQ(write("id", ""), std::nullopt);
  EXPECT_EQ(log.count("Ignoring empty id write over IPC"), 1u);
  EXPECT_EQ(log.count("id updated"), 0u);
  EXPECT_EQ(config::device_id(), "111111111");
  EXPECT_TRUE(config::is_key_confirmed());
}

TEST_F(ConfigArmTest, IdWriteResetsTheConfirmationAndStores) {
  config::store_key_confirmed(true);
  CaptureForTesting log;
  // No reply comes even on success, so the outcome is read from the store and the log.
  EXPECT_EQ(write("id", "222222222"), std::nullopt);
  EXPECT_EQ(config::device_id(), "222222222");
  EXPECT_FALSE(config::is_key_confirmed());
  EXPECT_EQ(log.count("id updated"), 1u);
}

TEST_F(ConfigArmTest, LoggedWritesSayUpdatedWhateverTheStoreDecided) {
  CaptureForTesting log;
  // Capturing is already on here, yet "salt updated" is expected once: the line comes from the
  // write over IPC and not from the store call.
  config::store_salt("same");
  EXPECT_EQ(write("salt", "same"), std::nullopt);  // unchanged, still logged
  EXPECT_EQ(write("unlock-pin", "1357"), std::nullopt);
  // The value sent is discarded and a new password takes its place, so the result must differ both
  // from the one sent and from this earlier one.
  const std::string before = config::temporary_password_value();
  EXPECT_EQ(write("temporary-password", "ignored"), std::nullopt);
  EXPECT_EQ(config::unlock_pin_value(), "1357");
  EXPECT_NE(config::temporary_password_value(), "ignored");
  EXPECT_NE(config::temporary_password_value(), before);
  for (const char* line : {"salt updated", "unlock-pin updated", "temporary-password updated"}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  // The secrets themselves never reach the log.
  EXPECT_FALSE(log.contains("1357"));
}

TEST_F(ConfigArmTest, VoiceCallInputWriteIsForcedAndLogged) {
  // An input is already set when the write arrives, and it must be replaced. This happens before
  // capturing starts, so the single restart line counted below belongs to the write.
  server::audio_service::update_call_audio_input("mic-a", false);
  CaptureForTesting log;
  EXPECT_EQ(write("voice-call-input", "mic-b"), std::nullopt);
  EXPECT_EQ(server::audio_service::current_call_audio_input(), "mic-b");
  EXPECT_EQ(read("voice-call-input"), "mic-b");
  EXPECT_EQ(log.count("voice-call-input updated"), 1u);
  EXPECT_EQ(log.count("restart the audio service, freezing now..."), 1u);
}

// Unlike the other writes here, this one is answered: the same name comes back with "Y" or "N" for
// the store's result, and the password is not echoed.
TEST_F(ConfigArmTest, PermanentPasswordWriteAnswersByTheStoreResult) {
  CaptureForTesting log;
  auto ok = write("permanent-password", "secret");
  ASSERT_TRUE(ok);
  EXPECT_EQ(data_to_json(*ok), data_to_json(Data(msg::Config{"permanent-password", "Y"})));
  EXPECT_EQ(log.count("permanent-password updated"), 1u);
  EXPECT_TRUE(config::has_permanent_password());
  EXPECT_FALSE(log.contains("secret"));
}

TEST_F(ConfigArmTest, PermanentPasswordWriteRefusedWhenChangingIsDisabled) {
  config::builtin_options().set("disable-change-permanent-password", "Y");
  CaptureForTesting log;
  // The refusal is an explicit "N" and not silence, so a client can tell it from a write that gets
  // no answer.
  auto refused = write("permanent-password", "secret");
  ASSERT_TRUE(refused);
  EXPECT_EQ(data_to_json(*refused), data_to_json(Data(msg::Config{"permanent-password", "N"})));
  EXPECT_EQ(log.count("Changing permanent password is disabled"), 1u);
  EXPECT_EQ(log.count("permanent-password updated"), 0u);
  EXPECT_FALSE(config::has_permanent_password());
}

// One stored local value combined with one server setup, and the default that should come out of
// the two.
struct OverrideCase {
  const char* label;
  const char* key;
  const char* local;  // the stored local value
  enum Servers { Builtin, Other, Upstream } servers;
  const char* expected;
};

void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.label; }

class OptionDefaultOverrideTest : public ConfigArmTest,
                                  public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(OptionDefaultOverrideTest, ComputesTheDefault) {
  const OverrideCase& c = GetParam();
  config::store_local_option(c.key, c.local);
  // Built-in means that API server, rendezvous host and key all equal the compiled-in values. The
  // other two setups change only the rendezvous host: a name under the upstream project's domain,
  // or an unrelated address.
  if (c.servers == OverrideCase::Builtin) {
    config::default_options().set("api-server", std::string(config::builtin_api_server()));
    config::default_options().set("custom-rendezvous-server",
                                  std::string(config::builtin_rendezvous_host()));
    config::default_options().set("key", std::string(config::builtin_server_key()));
  } else if (c.servers == OverrideCase::Upstream) {
    config::store_option("custom-rendezvous-server",
                         "rs-ny." + std::string(config::builtin_upstream_project_domain()));
  } else {
    config::store_option("custom-rendezvous-server", "127.0.0.1");
  }
  // Called directly first, so a failure here points at the computation and a failure only below
  // points at the message handling.
  EXPECT_EQ(option_default_override(c.key), c.expected);
  // The same through the arm.
  auto got = ask(Data(msg::WaylandScreencastRestoreToken{StringPair{c.key, "get"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(data_to_json(*got),
            data_to_json(Data(msg::WaylandScreencastRestoreToken{StringPair{c.key, c.expected}})));
}

using S = OverrideCase;
// A stored switch value is kept, as "N" for enable-udp-punch on built-in servers; only an empty
// one is computed. That gives "Y" for built-in servers, "N" for others and "" for upstream,
// whereas enable-webrtc gives "N" even for built-in. For "lang", the short forms "pt" and "br"
// become "pt-br", while "pt-BR" passes unchanged, case included.
INSTANTIATE_TEST_SUITE_P(
    Keys, OptionDefaultOverrideTest,
    ::testing::Values(S{"LangPt", "lang", "pt", S::Other, "pt-br"},
                      S{"LangBr", "lang", "br", S::Other, "pt-br"},
                      S{"LangPtBrKept", "lang", "pt-BR", S::Other, "pt-BR"},
                      S{"LangEmpty", "lang", "", S::Other, ""},
                      S{"UdpPunchBuiltin", "enable-udp-punch", "", S::Builtin, "Y"},
                      S{"UdpPunchOther", "enable-udp-punch", "", S::Other, "N"},
                      S{"UdpPunchUpstream", "enable-udp-punch", "", S::Upstream, ""},
                      S{"UdpPunchSetKept", "enable-udp-punch", "N", S::Builtin, "N"},
                      S{"WebrtcBuiltin", "enable-webrtc", "", S::Builtin, "N"},
                      S{"WebrtcUpstream", "enable-webrtc", "", S::Upstream, ""},
                      S{"WebrtcSetKept", "enable-webrtc", "Y", S::Other, "Y"},
                      S{"Ipv6PunchOther", "enable-ipv6-punch", "", S::Other, "N"},
                      S{"Ipv6PunchUpstream", "enable-ipv6-punch", "", S::Upstream, ""},
                      S{"OtherKeyUnchanged", "theme", "", S::Other, ""}),
    [](const auto& p) { return std::string(p.param.label); });

struct FingerprintCase {
  std::vector<std::uint8_t> bytes;
  const char* text;
};

class FingerprintTextTest : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(FingerprintTextTest, GroupsOfFourLowercaseDigits) {
  EXPECT_EQ(fingerprint_text(GetParam().bytes), GetParam().text);
}

// Each byte becomes two zero-padded digits and a space goes between pairs of bytes, not after the
// last. Three bytes 01 2F E0 thus give "012f e0", with the odd byte in a shorter group, and no
// bytes give empty text.
INSTANTIATE_TEST_SUITE_P(Bytes, FingerprintTextTest,
                         ::testing::Values(FingerprintCase{{}, ""}, FingerprintCase{{0xAB}, "ab"},
                                           FingerprintCase{{0x01, 0x2F}, "012f"},
                                           FingerprintCase{{0x01, 0x2F, 0xE0}, "012f e0"},
                                           FingerprintCase{{0, 1, 2, 3, 4, 5, 6, 0xFF},
                                                           "0001 0203 0405 06ff"}));

// These are the spellings hide_cm is answered with; the permanent password flags use "Y" and "N"
// instead, so the two forms are not interchangeable.
TEST(BoolTextTest, Words) {
  EXPECT_EQ(bool_text(true), "true");
  EXPECT_EQ(bool_text(false), "false");
}

}  // namespace
}  // namespace corvend_remote::ipc
