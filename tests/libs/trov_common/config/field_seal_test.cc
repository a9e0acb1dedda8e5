/*
 * Checks how single configuration values are sealed for storage and opened again. A sealed field
 * is "00" followed by base64 of the sealed bytes, and the key comes from the machine UUID, or from
 * the device public key while the UUID cannot be read. Opening tries the UUID key and then the
 * stored public key, and hands back the input unchanged when neither fits. The UUID is cached
 * process-wide, so a test that swaps its source must also reset that cache before the next seal or
 * open.
 */
#include "libs/trov_common/src/config/field_seal.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::ConfigStoreTest;
using testing::FakeKeyPairSource;

// Sealed with the zero nonce (no version byte) under this machine's key.
constexpr char kLegacyFixture[] = "00jO5pNbEDU1cixKaiwDcq0OvKBa8qrK0E4FSt7bWkkA==";
constexpr char kLegacyPlain[] = "legacy-pin-4711";
// Current form, sealed under the UUID of another machine.
constexpr char kOtherMachineUuid[] = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF";
constexpr char kOtherMachineFixture[] =
    "00AdUqD4Y4PDUssL4kzQSeQBTUNwiqtzmls0zfBr9lLQmIGA0Xt5CTRm5+aqDDLzAp/7teLhY=";
constexpr char kOtherMachinePlain[] = "proxy-secret";

// Makes text that has the outer form of a sealed field but filler bytes inside, for probing the
// length from which a text counts as sealed.
std::string sealed_text_of(std::size_t bytes) {
  return "00" + base64_encode(std::vector<std::uint8_t>(bytes, 0x42));
}

class FieldSealTest : public ConfigStoreTest {
 protected:
  // The reset is needed because a UUID that was read once is cached and would hide the new source.
  // The lambda holds its own copy of uuid, since it is called after this method has returned.
  void use_uuid(std::string uuid) {
    SetMachineUuidSourceForTesting([uuid] { return Result<std::string>(uuid); }, [](auto) {});
    ResetMachineUidForTesting();
  }
};

// expected lists the text, whether it was decrypted, and a last flag that is true for non-empty
// text not recognised as sealed.
struct OpenCase {
  const char* name;
  std::string input;
  OpenedField expected;
};

class OpenFormsTest : public FieldSealTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFormsTest, OpensAsExpected) {
  EXPECT_EQ(decrypt_if_encrypted(GetParam().input), GetParam().expected);
}

// Sixteen decoded bytes is the boundary: 15 are treated as plain text, while 16 are treated as a
// sealed value that failed to open. Both return the input unchanged, and only the last flag tells
// them apart. A value from another machine ends like the 16-byte case, so callers can keep it
// instead of mistaking it for plain text.
INSTANTIATE_TEST_SUITE_P(
    Forms, OpenFormsTest,
    ::testing::Values(
        OpenCase{"Empty", "", {"", false, false}}, OpenCase{"OneChar", "0", {"0", false, true}},
        OpenCase{"PrefixOnly", "00", {"00", false, true}},
        OpenCase{"PlainText", "hunter2", {"hunter2", false, true}},
        OpenCase{"BadBase64", "00not base64!", {"00not base64!", false, true}},
        OpenCase{"ThreeBytes", "00QUJD", {"00QUJD", false, true}},
        OpenCase{"FifteenBytes", sealed_text_of(15), {sealed_text_of(15), false, true}},
        OpenCase{
            "SixteenBytesThatDoNotOpen", sealed_text_of(16), {sealed_text_of(16), false, false}},
        OpenCase{"Legacy", kLegacyFixture, {kLegacyPlain, true, false}},
        OpenCase{"OtherMachine", kOtherMachineFixture, {kOtherMachineFixture, false, false}},
        OpenCase{"VersionedFormIsNotAField",
                 "01" + sealed_text_of(41).substr(2),
                 {"01" + sealed_text_of(41).substr(2), false, true}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Sealing adds 41 bytes, the first being the version byte 0x01, and base64 turns every started
// group of three bytes into four characters. For n = 1 that is 42 bytes, 14 groups and 56
// characters, or 58 with the prefix; for n = 100 it is 141 bytes and 190 characters.
TEST_F(FieldSealTest, SealedValueOpensAndHasTheDocumentedLength) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 16u, 100u}) {
    std::string plain(n, 'x');
    if (n == 0) continue;  // the empty text stays empty
    std::string sealed = encrypt_unless_encrypted(plain, kSealLimit, "f");
    EXPECT_EQ(sealed.size(), 2 + 4 * ((n + 41 + 2) / 3)) << n;
    auto raw = base64_decode(sealed.substr(2));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), n + 41);
    EXPECT_EQ((*raw)[0], 0x01);
    EXPECT_EQ(decrypt_if_encrypted(sealed), (OpenedField{plain, true, false}));
  }
  EXPECT_EQ(encrypt_unless_encrypted("", kSealLimit, "f"), "");
}

// Equal texts give different sealed values, so comparing sealed strings cannot show whether a
// setting changed; they have to be opened first.
TEST_F(FieldSealTest, TwoSealsDifferButOpenAlike) {
  std::string a = encrypt_unless_encrypted("same", kSealLimit, "f");
  std::string b = encrypt_unless_encrypted("same", kSealLimit, "f");
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt_if_encrypted(a).text, "same");
  EXPECT_EQ(decrypt_if_encrypted(b).text, "same");
}

// A user may choose a text that itself begins with "00". Below the length of a sealed value it
// must be sealed like any other, and opening must give it back with its prefix intact.
TEST_F(FieldSealTest, ShortPrefixedTextsAreSealedNotTakenAsSealed) {
  log::CaptureForTesting capture;
  for (std::string plain : {std::string("00"), sealed_text_of(15)}) {
    std::string sealed = encrypt_unless_encrypted(plain, kSealLimit, "f");
    EXPECT_NE(sealed, plain);
    EXPECT_EQ(decrypt_if_encrypted(sealed).text, plain);
  }
  EXPECT_EQ(capture.count("Duplicate encryption!"), 0u);
}

// The value cannot be opened here, but its form is enough to recognise it. Sealing it again would
// bury the foreign value under a second layer, so it is returned as it is and an error is logged.
TEST_F(FieldSealTest, ForeignSealedValueIsNeverSealedTwice) {
  log::CaptureForTesting capture;
  EXPECT_EQ(encrypt_unless_encrypted(kOtherMachineFixture, kSealLimit, "f"), kOtherMachineFixture);
  // An ASSERT, because the lines after it index the first captured entry.
  ASSERT_EQ(capture.count("Duplicate encryption!"), 1u);
  EXPECT_EQ(capture.entries()[0].target, "trov_common::password_security");
  EXPECT_EQ(capture.entries()[0].level, log::Level::Error);
}

TEST_F(FieldSealTest, OtherMachineFixtureOpensOnThatMachine) {
  use_uuid(kOtherMachineUuid);
  EXPECT_EQ(decrypt_if_encrypted(kOtherMachineFixture),
            (OpenedField{kOtherMachinePlain, true, false}));
}

// The limit only triggers a warning that names the field; the value is never cut. It counts
// characters, so 128 three-byte characters pass without a warning although they take 384 bytes,
// while 129 ASCII letters warn.
TEST_F(FieldSealTest, LengthLimitCountsCharactersAndOverLongValuesAreSealedWhole) {
  struct Case {
    std::string text;
    bool warns;
  } cases[] = {
      {std::string(128, 'a'), false},
      {std::string(129, 'a'), true},
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xE6\xBC\xA2";  // 384 bytes, 128 characters
         return s;
       }(),
       false},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the warning of one from being counted in the next.
    log::CaptureForTesting capture;
    std::string sealed = encrypt_unless_encrypted(c.text, kSealLimit, "unlock_pin");
    EXPECT_EQ(decrypt_if_encrypted(sealed).text, c.text) << c.text.size();
    EXPECT_EQ(capture.contains("unlock_pin"), c.warns) << c.text.size();
    if (c.warns) {
      EXPECT_EQ(capture.entries()[0].level, log::Level::Warn);
    }
  }
}

// The previous value is opened and compared with the new text, and its cipher text is reused when
// they match. Without this, each save would produce different bytes for an unchanged setting and
// make the record look modified. A previous value in plain text is accepted too, and an empty text
// clears the field.
TEST_F(FieldSealTest, EncryptForStorageKeepsTheCipherTextOfAnUnchangedValue) {
  std::string previous = encrypt_unless_encrypted("1234", kSealLimit, "f");
  EXPECT_EQ(encrypt_for_storage("1234", previous, "f"), previous);
  std::string changed = encrypt_for_storage("5678", previous, "f");
  EXPECT_NE(changed, previous);
  EXPECT_EQ(decrypt_if_encrypted(changed).text, "5678");
  EXPECT_EQ(decrypt_if_encrypted(encrypt_for_storage("1234", "1234", "f")).text, "1234");
  EXPECT_EQ(encrypt_for_storage("", previous, "f"), "");
}

TEST_F(FieldSealTest, DamagedCurrentFormFallsBackAndFails) {
  std::string sealed = encrypt_unless_encrypted("value", kSealLimit, "f");
  auto raw = *base64_decode(sealed.substr(2));
  // Flipping one bit of the last byte is enough to make opening fail under any key.
  raw.back() ^= 0x01;
  auto source = std::make_shared<FakeKeyPairSource>(std::vector<std::uint8_t>(32, 0x11));
  set_key_pair_source(source);
  EXPECT_FALSE(machine_secretbox(raw, false));
  // Shows that the fallback was really tried: after the UUID key failed, the stored public key was
  // asked for once.
  EXPECT_EQ(source->stored_asked(), 1);
  std::string damaged = "00" + base64_encode(raw);
  EXPECT_EQ(decrypt_if_encrypted(damaged), (OpenedField{damaged, false, false}));
}

// This storage form has the same sealed body behind "01" instead of "00". The plain text "00hash"
// shows that the opened result is not taken for another sealed field. A wrong prefix, an empty
// body or bad base64 gives the input back as plain text.
TEST_F(FieldSealTest, VersionedStorageOpensOnlyWithItsPrefix) {
  std::string inner = encrypt_unless_encrypted("00hash", kSealLimit, "f").substr(2);
  EXPECT_EQ(decrypt_versioned_storage("01" + inner), (OpenedField{"00hash", true, false}));
  EXPECT_EQ(decrypt_versioned_storage("00" + inner), (OpenedField{"00" + inner, false, true}));
  EXPECT_EQ(decrypt_versioned_storage("01"), (OpenedField{"01", false, true}));
  EXPECT_EQ(decrypt_versioned_storage("01!!"), (OpenedField{"01!!", false, true}));
}

TEST_F(FieldSealTest, InvalidUtf8AfterOpeningBecomesReplacementCharacters) {
  const std::vector<std::uint8_t> plain = {'a', 0xFF, 'b', 0xE6, 0xBC, 'c', 0xF0, 0x9F, 0x98, 0x80};
  // Seals raw bytes directly, with true for sealing and false for opening, so the invalid bytes
  // reach the opening step untouched.
  auto sealed = machine_secretbox(plain, true);
  ASSERT_TRUE(sealed);
  // The lone FF becomes one replacement character, the cut-off pair E6 BC also becomes just one,
  // and the complete four-byte character stays. The literal is split because "b" and "c" are hex
  // digits and would otherwise be read as part of the preceding escape.
  EXPECT_EQ(decrypt_if_encrypted("00" + base64_encode(*sealed)).text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xF0\x9F\x98\x80");
}

// Padding is required and must come last, and blanks, line ends and the URL-safe characters are
// rejected. This strictness keeps more plain texts starting with "00" from being taken for sealed
// values.
TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},       {"QQ==", true},    {"QUI=", true},      {"QUJD", true},
      {"QQ", false},    {"QR==", false},  // stray bits in the last character
      {"Q Q==", false}, {"QQ==\n", false}, {"QUJD-_==", false}, {"QQ=A", false},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_decode(c.text).has_value(), c.ok) << c.text;
}

// While the UUID cannot be read the device public key is the key source; such values still
// open through the fallback key once the UUID is back.
TEST_F(FieldSealTest, UnreadableUuidSealsWithTheDevicePublicKey) {
  // Starts without a pair, so sealing has to go through device_public_key, which creates one.
  auto source = std::make_shared<FakeKeyPairSource>();
  set_key_pair_source(source);
  SetMachineUuidSourceForTesting([] { return Result<std::string>(fail("no uuid")); }, [](auto) {});
  ResetMachineUidForTesting();
  std::string sealed = encrypt_unless_encrypted("pin", kSealLimit, "f");
  EXPECT_GE(source->generated(), 1);
  EXPECT_EQ(decrypt_if_encrypted(sealed).text, "pin");

  use_uuid(kUuid);
  // The UUID key does not fit this value, so it opens through the stored public key. Once the
  // source is removed below, the same value no longer opens.
  EXPECT_EQ(decrypt_if_encrypted(sealed), (OpenedField{"pin", true, false}));
  set_key_pair_source(nullptr);
  EXPECT_FALSE(decrypt_if_encrypted(sealed).decrypted);
}

// The first call makes a series of attempts with a 50 ms pause after each, then one regular
// attempt; later calls make one attempt each. With 8 retries, 40 calls give 48 attempts and 8
// pauses. Each call still returns the fallback public key, and the regular failure message stops
// after 30 entries.
TEST_F(FieldSealTest, FirstReadRetriesThenLogsAtMostThirtyFailures) {
  std::atomic<int> attempts{0}, pauses{0};
  SetMachineUuidSourceForTesting(
      [&] {
        ++attempts;
        return Result<std::string>(fail("ioreg missing"));
      },
      [&](std::chrono::milliseconds ms) {
        EXPECT_EQ(ms.count(), 50);
        ++pauses;
      });
  ResetMachineUidForTesting();
  set_key_pair_source(std::make_shared<FakeKeyPairSource>());
  const passwd* pw = getpwuid(geteuid());
  // The retry count depends on the effective user: 16 for root and 8 for others.
  const int retries = pw && std::string(pw->pw_name) == "root" ? 16 : 8;

  log::CaptureForTesting capture;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(machine_uid_bytes(), std::vector<std::uint8_t>(32, 0xA5));
  EXPECT_EQ(attempts.load(), retries + 40);
  EXPECT_EQ(pauses.load(), retries);
  EXPECT_EQ(capture.count("Failed to get machine uid in macOS retry #0: ioreg missing"), 1u);
  EXPECT_EQ(capture.count("Failed to get machine uid in macOS retry #" +
                          std::to_string(retries - 1) + ": ioreg missing"),
            1u);
  EXPECT_EQ(capture.count("Failed to get machine uid: ioreg missing"), 30u);
  for (const auto& e : capture.entries()) EXPECT_EQ(e.target, "trov_common");
}

TEST_F(FieldSealTest, UuidReadLaterIsCachedAndWins) {
  std::atomic<int> attempts{0};
  SetMachineUuidSourceForTesting(
      [&] {
        // Unreadable through the first read, readable afterwards.
        return ++attempts > 16 ? Result<std::string>("LATE-UUID") : Result<std::string>(fail("x"));
      },
      [](auto) {});
  ResetMachineUidForTesting();
  std::vector<std::uint8_t> late = {'L', 'A', 'T', 'E', '-', 'U', 'U', 'I', 'D'};
  set_key_pair_source(std::make_shared<FakeKeyPairSource>());
  while (attempts.load() < 16) machine_uid_bytes();
  // For a user with 8 retries, the first call above uses 9 attempts and seven more calls bring the
  // count to 16, so this call makes the 17th, which succeeds. From then on the UUID replaces the
  // public key as the result.
  EXPECT_EQ(machine_uid_bytes(), late);
  int seen = attempts.load();
  EXPECT_EQ(machine_uid_bytes(), late);
  EXPECT_EQ(attempts.load(), seen);  // cached
}

// Eight threads race for the first read, yet the source must be called exactly once: the others
// have to wait for that result instead of starting their own read. The count is checked after all
// threads have joined.
TEST_F(FieldSealTest, ConcurrentFirstCallersShareOneFirstRead) {
  std::atomic<int> attempts{0};
  SetMachineUuidSourceForTesting(
      [&] {
        ++attempts;
        return Result<std::string>(kUuid);
      },
      [](auto) {});
  ResetMachineUidForTesting();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { machine_uid_bytes(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(attempts.load(), 1);
}

}  // namespace
}  // namespace trov_common::config
