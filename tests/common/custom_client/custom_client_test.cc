/*
 * Tests the signed settings text of a customised client, from Base64 through signature and JSON to
 * the option maps and the application name. The same cases run on a text in memory and on a file
 * inside a temporary application bundle. Maps and name are shared by the whole process, so the
 * fixtures reset them around each test, and failure tests compare a copy of that state taken
 * before the call with one taken after it. The texts are signed with a test key, so tests that
 * need it are skipped in a build that verifies with another.
 */
#include "src/common/custom_client/custom_client.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "tests/common/custom_client/test_signing_key.h"

namespace corvend_remote::common {
namespace {

namespace config = trov_common::config;
namespace log = trov_common::log;
using config::OptionMap;
using testing::signed_custom_client_text;

// One text per stage that can fail. Tests compare the whole message, so a case also shows which
// stage refused the input.
constexpr char kDecodeFailed[] = "Failed to decode custom client config";
constexpr char kKeyFailed[] = "Failed to parse public key of custom client";
constexpr char kOpenFailed[] = "Failed to dec custom client config";
constexpr char kParseFailed[] = "Failed to parse custom client config";
constexpr char kReadFailed[] = "Failed to read custom client config";

// Everything the file can change, to compare before and after.
struct AppliedState {
  std::string app_name;
  std::map<std::string, OptionMap> maps;
  // Compares the name and all the maps, so a change in any one of them is noticed.
  bool operator==(const AppliedState&) const = default;
};

// The maps are copied, so the returned state stays as it was while the code under test changes the
// live ones.
AppliedState applied_state() {
  return {trov_common::paths::app_name_setting(),
          {{"override", config::override_options().copy()},
           {"default", config::default_options().copy()},
           {"override_local", config::override_local_options().copy()},
           {"default_local", config::default_local_options().copy()},
           {"override_display", config::override_display_options().copy()},
           {"default_display", config::default_display_options().copy()},
           {"builtin", config::builtin_options().copy()},
           {"hard", config::hard_options().copy()}}};
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the bytes exactly as given, including invalid UTF-8. The stream closes on
  // return, so a reader called next sees the whole file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Clean maps and the built-in name; tests that sign need a build that verifies with the
// test key.
class CustomClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (custom_client_verification_key() != testing::kTestSigningPublicKey) {
      // Skipping returns from this SetUp and the test body does not run, but TearDown still does.
      // A derived SetUp carries on after this call and must ask IsSkipped itself.
      GTEST_SKIP() << "built without TROV_TEST_SIGNING_KEYS: cannot sign test files";
    }
    reset();
  }
  void TearDown() override { reset(); }
  // Static and separate from SetUp so that a test can also start afresh between the rounds of a
  // loop.
  static void reset() {
    config::ResetOptionMapsForTesting();
    trov_common::paths::set_app_name_setting(std::string(trov_common::paths::kBuiltinAppName));
  }
  // The only record logged, at error level with the module's target.
  static void expect_single_error(const log::CaptureForTesting& capture, std::string_view text) {
    auto entries = capture.entries();
    // A fatal check, because the lines below read the first entry.
    ASSERT_EQ(entries.size(), 1u) << "expected only: " << text;
    EXPECT_EQ(entries[0].message, text);
    EXPECT_EQ(entries[0].level, log::Level::Error);
    EXPECT_EQ(entries[0].target, "corvend_remote::common");
  }
};

// Uses no fixture, so it also runs in a build that cannot verify test files. It guards the pair of
// constants: a mismatch would make the signed cases fail for no visible reason.
TEST(CustomClientKeysTest, TestSecretKeyMatchesItsPublicHalf) {
  auto secret = config::base64_decode(testing::kTestSigningSecretKey);
  // The size is checked first because the conversion below reads a full secret key from the
  // buffer.
  ASSERT_TRUE(secret && secret->size() == crypto_sign_SECRETKEYBYTES);
  std::vector<std::uint8_t> public_key(crypto_sign_PUBLICKEYBYTES);
  ASSERT_EQ(crypto_sign_ed25519_sk_to_pk(public_key.data(), secret->data()), 0);
  EXPECT_EQ(config::base64_encode(public_key), testing::kTestSigningPublicKey);
}

// One settings object routed as "default-settings" and as "override-settings".
struct RouteCase {
  const char* label;
  const char* settings;  // JSON
  // The expected content of the four maps after the settings are applied; the same for both kinds.
  OptionMap display, local, general, builtin;
};

class CustomClientRouteTest : public CustomClientTest,
                              public ::testing::WithParamInterface<RouteCase> {};

TEST_P(CustomClientRouteTest, RoutesKeysIntoTheMapsOfTheirList) {
  const RouteCase& c = GetParam();
  for (const bool override_kind : {false, true}) {
    SCOPED_TRACE(override_kind ? "override-settings" : "default-settings");
    // Entries of the first round would otherwise still be in the built-in map, which both kinds
    // share.
    reset();
    const std::string body = std::string("{\"") +
                             (override_kind ? "override-settings" : "default-settings") +
                             "\": " + c.settings + "}";
    // Success is expected for all rows, also where the settings are no object and nothing is
    // stored.
    ASSERT_TRUE(parse_custom_client_settings(signed_custom_client_text(body)));
    const auto& display =
        override_kind ? config::override_display_options() : config::default_display_options();
    const auto& local =
        override_kind ? config::override_local_options() : config::default_local_options();
    const auto& general = override_kind ? config::override_options() : config::default_options();
    // The general map of the other kind, which must stay empty: default settings may not end up
    // among the overrides, nor the other way round.
    const auto& other_general =
        override_kind ? config::default_options() : config::override_options();
    EXPECT_EQ(display.copy(), c.display);
    EXPECT_EQ(local.copy(), c.local);
    EXPECT_EQ(general.copy(), c.general);
    EXPECT_EQ(config::builtin_options().copy(), c.builtin);
    EXPECT_TRUE(other_general.copy().empty());
    EXPECT_TRUE(config::hard_options().copy().empty());
  }
}

// Stands for a map that must stay empty.
const OptionMap kNone;

// A key is looked up in its hyphen spelling and stored as its list spells it, so "view-only" lands
// as "view_only". A key found in no list goes into all four maps in both spellings: "a_b-c"
// becomes "a-b-c" and "a_b_c". The spelling "view_only" also counts as unknown. A key in both the
// display and the local list goes to display alone. Numbers, booleans and null are skipped without
// spoiling the other entries.
INSTANTIATE_TEST_SUITE_P(
    Keys, CustomClientRouteTest,
    ::testing::Values(
        RouteCase{"listed_with_underscores_found_by_hyphens",
                  R"({"view-only": "Y"})",
                  {{"view_only", "Y"}},
                  kNone,
                  kNone,
                  kNone},
        RouteCase{"underscore_spelling_is_unknown",
                  R"({"view_only": "Y"})",
                  {{"view-only", "Y"}, {"view_only", "Y"}},
                  {{"view-only", "Y"}, {"view_only", "Y"}},
                  {{"view-only", "Y"}, {"view_only", "Y"}},
                  {{"view-only", "Y"}, {"view_only", "Y"}}},
        RouteCase{"display_list_wins_over_local",
                  R"({"touch-mode": "Y"})",
                  {{"touch-mode", "Y"}},
                  kNone,
                  kNone,
                  kNone},
        RouteCase{"local_key",
                  R"({"theme": "dark", "hideAbTagsPanel": "true"})",
                  kNone,
                  {{"hideAbTagsPanel", "true"}, {"theme", "dark"}},
                  kNone,
                  kNone},
        RouteCase{"general_key",
                  R"({"api-server": "https://a.example"})",
                  kNone,
                  kNone,
                  {{"api-server", "https://a.example"}},
                  kNone},
        RouteCase{"builtin_key",
                  R"({"allow-hostname-as-id": "Y"})",
                  kNone,
                  kNone,
                  kNone,
                  {{"allow-hostname-as-id", "Y"}}},
        RouteCase{"unknown_key_in_both_spellings",
                  R"({"a_b-c": "1"})",
                  {{"a-b-c", "1"}, {"a_b_c", "1"}},
                  {{"a-b-c", "1"}, {"a_b_c", "1"}},
                  {{"a-b-c", "1"}, {"a_b_c", "1"}},
                  {{"a-b-c", "1"}, {"a_b_c", "1"}}},
        RouteCase{"values_that_are_not_strings_are_skipped",
                  R"({"approve-mode": 1, "enable-audio": true, "theme": null, "lang": "fr"})",
                  kNone,
                  {{"lang", "fr"}},
                  kNone,
                  kNone},
        RouteCase{"not_an_object", R"("view-only")", kNone, kNone, kNone, kNone},
        RouteCase{"empty_object", "{}", kNone, kNone, kNone, kNone}),
    [](const auto& p) { return std::string(p.param.label); });

// The built-in map is shared by both kinds, so the two values compete for one key. The message
// names the override first, which shows that its value wins by kind and not by coming last.
TEST_F(CustomClientTest, OverrideEntryReplacesDefaultInTheBuiltinMap) {
  ASSERT_TRUE(parse_custom_client_settings(signed_custom_client_text(
      R"({"override-settings": {"hide-tray": "N"}, "default-settings": {"hide-tray": "Y"}})")));
  EXPECT_EQ(config::builtin_options().copy(), (OptionMap{{"hide-tray", "N"}}));
}

// Whole messages: the name, the hard settings and what is skipped.
struct MessageCase {
  const char* label;
  const char* message;
  // The expected application name; the built-in one where the message gives no usable name.
  const char* app_name;
  // The top-level string entries other than the name.
  OptionMap hard;
};

class CustomClientMessageTest : public CustomClientTest,
                                public ::testing::WithParamInterface<MessageCase> {};

TEST_P(CustomClientMessageTest, AppliesNameAndHardSettings) {
  const MessageCase& c = GetParam();
  // The returned flag is checked first, since a refused message would leave the name and map as
  // they were and blur the cause.
  ASSERT_TRUE(parse_custom_client_settings(signed_custom_client_text(c.message)));
  EXPECT_EQ(trov_common::paths::app_name_setting(), c.app_name);
  EXPECT_EQ(config::hard_options().copy(), c.hard);
}

// Values that are not strings are left out: "n": 5 is missing from the hard settings, and a name
// of 7 leaves the built-in one. An empty string is a valid name and does rename. Of a repeated key
// the last value counts, for the name as for the settings, and white space around the JSON is
// allowed.
INSTANTIATE_TEST_SUITE_P(
    Messages, CustomClientMessageTest,
    ::testing::Values(
        MessageCase{"name_and_preset_password",
                    R"({"app-name": "Acme", "password": "00abc", "salt": "s", "n": 5})",
                    "Acme",
                    {{"password", "00abc"}, {"salt", "s"}}},
        MessageCase{"name_that_is_no_string_is_ignored",
                    R"({"app-name": 7, "x": "1"})",
                    "CorvendRemote",
                    {{"x", "1"}}},
        MessageCase{"empty_name_renames", R"({"app-name": ""})", "", {}},
        MessageCase{"repeated_key_keeps_its_last_value",
                    R"({"app-name": "First", "app-name": "Last", "k": "1", "k": "2"})",
                    "Last",
                    {{"k", "2"}}},
        MessageCase{
            "white_space_around_the_json", " \n\t{\"app-name\": \"Acme\"}\r\n ", "Acme", {}}),
    [](const auto& p) { return std::string(p.param.label); });

// Texts that change nothing, each with the one message it logs.
struct FailureCase {
  const char* label;
  // A function instead of a finished string, so the signing happens inside the test body and not
  // at all when the test is skipped.
  std::string (*text)();
  const char* message;
};

// Changes the lowest bit of one decoded byte and encodes again, so the Base64 stays valid and the
// signature check has to notice. The text must decode, and the index must lie inside the decoded
// bytes: 0 to 63 are the signature, the message follows.
std::string flip_byte(std::string text, std::size_t index) {
  auto bytes = config::base64_decode(text);
  (*bytes)[index] ^= 0x01;
  return config::base64_encode(*bytes);
}

// Sets both a name and an option, so a refused text that was applied in part would show in the
// compared state.
const char kGoodMessage[] = R"({"app-name": "Acme", "default-settings": {"theme": "dark"}})";

class CustomClientFailureTest : public CustomClientTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CustomClientFailureTest, ChangesNothingAndLogsWhy) {
  const FailureCase& c = GetParam();
  // Copied before the call; the comparison at the end then covers the name and all maps at once.
  const AppliedState before = applied_state();
  log::CaptureForTesting capture;
  EXPECT_FALSE(parse_custom_client_settings(c.text()));
  expect_single_error(capture, c.message);
  EXPECT_EQ(applied_state(), before);
}

// The rows follow the stages. The first ones are refused as Base64, the next decode but fail the
// signature check, and from trailing_text on the signature is good and the JSON is at fault. Index
// 5 hits the signature and index 70 the seventh byte of the message. 63 bytes are one too few to
// hold a signature. An empty message can be signed and opened, but empty text is no JSON.
INSTANTIATE_TEST_SUITE_P(
    Failures, CustomClientFailureTest,
    ::testing::Values(
        FailureCase{"not_base64", [] { return std::string("not base64!"); }, kDecodeFailed},
        FailureCase{"line_break_inside_base64",
                    [] {
                      std::string broken = signed_custom_client_text(kGoodMessage);
                      // White space is accepted around the Base64 text but not in the middle of
                      // it.
                      return broken.insert(broken.size() / 2, "\n");
                    },
                    kDecodeFailed},
        FailureCase{"missing_padding",
                    [] {
                      // 64 + 12 bytes: the Base64 text ends in "==".
                      std::string unpadded = signed_custom_client_text(R"({"a": "bcd"})");
                      // 76 bytes are 25 groups of three and one byte over, so the last two
                      // characters are padding and cutting them loses no data. The decoder must
                      // insist on them.
                      unpadded.resize(unpadded.size() - 2);
                      return unpadded;
                    },
                    kDecodeFailed},
        FailureCase{"tampered_signature",
                    [] { return flip_byte(signed_custom_client_text(kGoodMessage), 5); },
                    kOpenFailed},
        FailureCase{"tampered_message",
                    [] { return flip_byte(signed_custom_client_text(kGoodMessage), 70); },
                    kOpenFailed},
        FailureCase{"shorter_than_a_signature",
                    [] { return config::base64_encode(std::vector<std::uint8_t>(63, 7)); },
                    kOpenFailed},
        FailureCase{"signed_with_another_key",
                    [] {
                      // A fresh key pair for each run: 32 bytes public, 64 secret. The signature
                      // made with it is sound in itself, so the refusal can come only from the
                      // key.
                      std::vector<std::uint8_t> pk(32), sk(64);
                      crypto_sign_keypair(pk.data(), sk.data());
                      std::string m = kGoodMessage;
                      // The signed form is the 64-byte signature followed by the message.
                      std::vector<std::uint8_t> sm(m.size() + 64);
                      // libsodium allows a null length pointer, and the length is already known
                      // here.
                      crypto_sign(sm.data(), nullptr,
                                  reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                  sk.data());
                      return config::base64_encode(sm);
                    },
                    kOpenFailed},
        FailureCase{"trailing_text",
                    [] { return signed_custom_client_text(std::string(kGoodMessage) + " x"); },
                    kParseFailed},
        FailureCase{"two_objects",
                    [] { return signed_custom_client_text(std::string(kGoodMessage) + "{}"); },
                    kParseFailed},
        FailureCase{"not_an_object", [] { return signed_custom_client_text("[1, 2]"); },
                    kParseFailed},
        FailureCase{"broken_json",
                    [] { return signed_custom_client_text(R"({"app-name": "Acme")"); },
                    kParseFailed},
        FailureCase{"invalid_utf8_in_json",
                    [] { return signed_custom_client_text("{\"app-name\": \"\xFF\"}"); },
                    kParseFailed},
        FailureCase{"empty_message", [] { return signed_custom_client_text(""); }, kParseFailed}),
    [](const auto& p) { return std::string(p.param.label); });

// The text stays the same and the key varies: one that is no Base64, one of 31 bytes and one of
// 33.
TEST_F(CustomClientTest, KeyThatIsNotThirtyTwoBytesIsRefused) {
  const std::string text = signed_custom_client_text(kGoodMessage);
  for (const std::string& key :
       {std::string("not base64"), config::base64_encode(std::vector<std::uint8_t>(31, 1)),
        config::base64_encode(std::vector<std::uint8_t>(33, 1))}) {
    SCOPED_TRACE(key);
    // A new capture each round, so the single error expected belongs to this key.
    log::CaptureForTesting capture;
    EXPECT_FALSE(open_custom_client_text(text, key));
    expect_single_error(capture, kKeyFailed);
  }
  // The same text opens with the right key, so the failures above were due to the keys alone.
  EXPECT_TRUE(open_custom_client_text(text, testing::kTestSigningPublicKey));
}

// A bundle in a temporary folder: <tmp>/X.app/Contents/{MacOS/service, Resources/custom.txt},
// with HOME there too, so the configuration paths show the application name.
class CustomClientBundleTest : public CustomClientTest {
 protected:
  void SetUp() override {
    CustomClientTest::SetUp();
    // A skip in the base SetUp returns only from that function; without this check the folder
    // would be made and HOME changed for a test that does not run.
    if (IsSkipped()) return;
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/h9-custom-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* home = std::getenv("HOME");
    // Kept as an optional, so that a HOME that was not set can be unset again instead of becoming
    // empty.
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    std::filesystem::create_directories(root_ / "X.app/Contents/MacOS");
    write_bytes(executable(), "#!/bin/sh\n");
  }
  void TearDown() override {
    CustomClientTest::TearDown();
    // The root stays empty when the test was skipped or the folder could not be made. HOME was not
    // changed then, so there is nothing to undo.
    if (root_.empty()) return;
    std::filesystem::remove_all(root_);
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  std::filesystem::path executable() const { return root_ / "X.app/Contents/MacOS/service"; }
  // The settings file is found from the executable's path: from Contents/MacOS over to
  // Contents/Resources.
  std::filesystem::path custom_file() const {
    return root_ / "X.app/Contents/Resources/custom.txt";
  }

  std::filesystem::path root_;
  std::optional<std::string> saved_home_;
};

TEST_F(CustomClientBundleTest, SignedFileRenamesTheApplicationAndItsConfigFiles) {
  // Shows that the path carries the built-in name before the file is applied, so the later checks
  // prove a change.
  const std::string before = trov_common::paths::config_file_path("");
  ASSERT_NE(before.find("/CorvendRemote.toml"), std::string::npos);
  // The file has white space before and after the Base64 text, which must be accepted.
  write_bytes(custom_file(), "\n  " +
                                 signed_custom_client_text(
                                     R"({"app-name": "Acme Desk",
                                         "default-settings": {"api-server": "https://a.example"},
                                         "override-settings": {"view-only": "Y"},
                                         "password": "p", "salt": ""})") +
                                 "\n");
  log::CaptureForTesting capture;
  apply_custom_client_file_for_executable(executable().string());
  // A file that is applied leaves no log record at all.
  EXPECT_TRUE(capture.messages().empty());

  EXPECT_EQ(trov_common::paths::app_name_setting(), "Acme Desk");
  // The space of the name becomes a hyphen in the folder but stays in the file names. The suffix
  // "2" is put between the name and the extension.
  const std::string folder = (root_ / "home/Library/Preferences/io.corvend.Acme-Desk").string();
  EXPECT_EQ(trov_common::paths::config_file_path(""), folder + "/Acme Desk.toml");
  EXPECT_EQ(trov_common::paths::config_file_path("2"), folder + "/Acme Desk2.toml");
  // One check per kind of entry: a general default, a display override stored with its underscore,
  // and the hard settings, where the empty salt is kept.
  EXPECT_EQ(config::default_options().copy(), (OptionMap{{"api-server", "https://a.example"}}));
  EXPECT_EQ(config::override_display_options().copy(), (OptionMap{{"view_only", "Y"}}));
  EXPECT_EQ(config::hard_options().copy(), (OptionMap{{"password", "p"}, {"salt", ""}}));
}

TEST_F(CustomClientBundleTest, SymbolicLinkToASignedFileIsFollowed) {
  write_bytes(root_ / "elsewhere.txt", signed_custom_client_text(R"({"app-name": "Linked"})"));
  // The link is made by hand, so the folder that write_bytes would have created must be made
  // first.
  std::filesystem::create_directories(custom_file().parent_path());
  std::filesystem::create_symlink(root_ / "elsewhere.txt", custom_file());
  apply_custom_client_file_for_executable(executable().string());
  EXPECT_EQ(trov_common::paths::app_name_setting(), "Linked");
}

// File contents that change nothing; an empty message means none is logged.
struct BadFileCase {
  const char* label;
  // Null means that no file is written.
  std::string (*contents)();
  const char* message;
};

class CustomClientBadFileTest : public CustomClientBundleTest,
                                public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(CustomClientBadFileTest, ChangesNothing) {
  const BadFileCase& c = GetParam();
  // Written before the state is copied and the capture starts, so both cover just the call under
  // test.
  if (c.contents) write_bytes(custom_file(), c.contents());
  const AppliedState before = applied_state();
  log::CaptureForTesting capture;
  apply_custom_client_file_for_executable(executable().string());
  if (*c.message) {
    expect_single_error(capture, c.message);
  } else {
    EXPECT_TRUE(capture.messages().empty());
  }
  EXPECT_EQ(applied_state(), before);
  // The configuration path is built from the application name, so it must still show the built-in
  // one.
  EXPECT_NE(trov_common::paths::config_file_path("").find("/CorvendRemote.toml"),
            std::string::npos);
}

// The place of a fault decides the message. Extra text inside the signed message fails as JSON,
// the same kind of text after the Base64 fails as Base64, and a lone 0xC3, an incomplete UTF-8
// sequence, fails while the file is read. A missing file is the normal case and logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, CustomClientBadFileTest,
    ::testing::Values(
        BadFileCase{"no_file", nullptr, ""},
        BadFileCase{"tampered_signature",
                    [] { return flip_byte(signed_custom_client_text(kGoodMessage), 0); },
                    kOpenFailed},
        BadFileCase{"bad_base64", [] { return "*" + signed_custom_client_text(kGoodMessage); },
                    kDecodeFailed},
        BadFileCase{"trailing_text",
                    [] { return signed_custom_client_text(std::string(kGoodMessage) + "\nx"); },
                    kParseFailed},
        BadFileCase{"text_after_the_base64",
                    [] { return signed_custom_client_text(kGoodMessage) + "\nextra"; },
                    kDecodeFailed},
        BadFileCase{"not_utf8", [] { return signed_custom_client_text(kGoodMessage) + "\xC3"; },
                    kReadFailed}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(CustomClientBundleTest, FolderNamedLikeTheFileIsNoFile) {
  // Creates a folder at the path of the settings file. It is treated like a missing file: no error
  // is logged and the built-in name stays.
  std::filesystem::create_directories(custom_file());
  log::CaptureForTesting capture;
  apply_custom_client_file_for_executable(executable().string());
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(trov_common::paths::app_name_setting(), "CorvendRemote");
}

}  // namespace
}  // namespace corvend_remote::common
