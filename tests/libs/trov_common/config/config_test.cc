/*
 * Covers the Config record that holds the device's identity: its TOML form, and the rules for
 * loading, changing and saving it. First use loads the file, opens the id or generates one, and
 * rewrites the file only if its contents will not do; later changes go through update_config or
 * replace_config. The tests set the record in memory against the file read afresh, and watch the
 * log and the file's inode for side effects. The fixture supplies the machine UUID and the
 * interface addresses, so the generated id is known beforehand.
 */
#include "libs/trov_common/src/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/permanent_password.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::IdentityStoreTest;
using testing::read_file;
using testing::write_file;

constexpr char kInvalidId[] = "ID is invalid, generating new one";
// Differs from the fixture's kUuid, so what is sealed under it cannot be opened under that one.
constexpr char kOtherUuid[] = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF";

class ConfigTest : public IdentityStoreTest {
 public:
  // Seals `text` as another machine would.
  std::string sealed_elsewhere(std::string_view text) {
    // A new source takes effect only once the remembered machine id is reset, so the two calls go
    // together. The second pair brings back the fixture's UUID; without it the rest of the test
    // would seal and open as the other machine.
    SetMachineUuidSourceForTesting([] { return Result<std::string>(kOtherUuid); }, [](auto) {});
    ResetMachineUidForTesting();
    std::string sealed = encrypt_unless_encrypted(text, kSealLimit, "test");
    SetMachineUuidSourceForTesting([] { return Result<std::string>(kUuid); }, [](auto) {});
    ResetMachineUidForTesting();
    return sealed;
  }
  // The file's record, with the id opened from enc_id.
  Config file_record() { return load_config_file(); }
  // The id is stored only in sealed form, so the file's id has to be opened from enc_id to be
  // compared.
  std::string opened_file_id() { return decrypt_if_encrypted(file_record().enc_id).text; }
};

std::string toml_text(std::string_view s) { return toml_string(s); }

// What the first use of the record does with a given file.
struct FirstUseCase {
  const char* label;
  // The file's contents (none: no file), made inside the test so sealing uses its UUID.
  std::optional<std::string> (*file)(ConfigTest&);
  const char* id;  // expected id; "" means a newly generated one
  // Whether first use must save, which shows as a changed inode.
  bool rewritten;
  // Whether the log must say that the id was invalid and a new one is being made.
  bool warned;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from ConfigTest.
class ConfigFirstUseTest : public ConfigTest, public ::testing::WithParamInterface<FirstUseCase> {};

TEST_P(ConfigFirstUseTest, ValidatesTheIdAndWritesOnlyWhenNeeded) {
  const FirstUseCase& c = GetParam();
  std::optional<std::string> contents = c.file(*this);
  if (contents) write_file(config_path(), *contents);
  // This is 0 when there is no file, so creating one also counts as rewriting.
  const ino_t before = testing::inode_of(config_path());

  log::CaptureForTesting capture;
  // Loading, checking the id and any save all happen inside this first access, so the log capture
  // has to start before it.
  const Config record = config_snapshot();

  const std::string expected_id = *c.id ? c.id : kInterfaceId;
  EXPECT_EQ(record.id, expected_id);
  EXPECT_EQ(capture.count(kInvalidId), c.warned ? 1u : 0u);
  EXPECT_EQ(testing::inode_of(config_path()) != before, c.rewritten);
  if (c.rewritten) {
    const std::string text = read_file(config_path());
    // The leading newline is needed because "enc_id =" itself contains "id =".
    EXPECT_EQ(text.find("\nid ="), std::string::npos) << text;
    EXPECT_NE(text.find("enc_id = "), std::string::npos) << text;
    EXPECT_EQ(opened_file_id(), expected_id);
  }
}

// A sealed id that opens is kept without a save. A clear id is kept too, but the file is rewritten
// to seal it. In the other cases there is no usable id, so a new one is made with a warning and a
// save. A sealed value in the id field is not accepted as an id, even though it would open here. A
// key_confirmed of the wrong type does not cause a rewrite by itself.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFirstUseTest,
    ::testing::Values(
        FirstUseCase{"no_file", [](ConfigTest&) { return std::optional<std::string>(); }, "", true,
                     true},
        FirstUseCase{"enc_id_that_opens",
                     [](ConfigTest&) -> std::optional<std::string> {
                       return "enc_id = " +
                              toml_text(encrypt_unless_encrypted("123456789", 128, "id")) + "\n";
                     },
                     "123456789", false, false},
        FirstUseCase{"enc_id_sealed_on_another_machine",
                     [](ConfigTest& test) -> std::optional<std::string> {
                       return "enc_id = " + toml_text(test.sealed_elsewhere("987654321")) + "\n";
                     },
                     "", true, true},
        FirstUseCase{"former_layout_with_a_clear_id",
                     [](ConfigTest&) -> std::optional<std::string> {
                       return std::string("id = '555000111'\nsalt = 's'\n");
                     },
                     "555000111", true, false},
        FirstUseCase{"id_field_holding_a_sealed_value",
                     [](ConfigTest&) -> std::optional<std::string> {
                       return "id = " + toml_text(encrypt_unless_encrypted("4711", 128, "id")) +
                              "\n";
                     },
                     "", true, true},
        FirstUseCase{
            "bad_toml",
            [](ConfigTest&) -> std::optional<std::string> { return std::string("enc_id = \n"); },
            "", true, true},
        FirstUseCase{"string_key_confirmed_with_a_good_enc_id",
                     [](ConfigTest&) -> std::optional<std::string> {
                       return "enc_id = " + toml_text(encrypt_unless_encrypted("42", 128, "id")) +
                              "\nkey_confirmed = 'yes'\n";
                     },
                     "42", false, false}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(ConfigTest, WithoutAnyIdSourceTheIdStaysEmptyAndNothingIsWritten) {
  // Takes away the interface addresses, from which the fixture's id would otherwise be generated.
  addresses_.clear();
  log::CaptureForTesting capture;
  EXPECT_EQ(config_snapshot().id, "");
  EXPECT_EQ(capture.count("Failed to generate new id"), 3u);
  // Inode 0 means that no file was made: a record without an id must not be stored as if it were
  // an identity.
  EXPECT_EQ(testing::inode_of(config_path()), 0u);
}

TEST_F(ConfigTest, UnreadableFileIsKeptBesideItBeforeANewIdentityReplacesIt) {
  const std::string broken = "enc_id = 'x'\nkey_pair = [[1, 2], [3]\n";  // unclosed array
  write_file(config_path(), broken);
  log::CaptureForTesting capture;
  EXPECT_EQ(config_snapshot().id, kInterfaceId);

  EXPECT_EQ(capture.count("Failed to load config '" + config_path() + "': Bad TOML data"), 1u);
  const std::string copy = unreadable_config_copy_path();
  EXPECT_EQ(copy, config_path() + ".unreadable");
  // The copy has to match byte for byte, since saving the new identity overwrites the file that
  // held the old keys.
  EXPECT_EQ(read_file(copy), broken);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The copy may contain keys, so only the owner may read or write it. The mask keeps the
  // permission and special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(capture.count("Kept a copy of the unreadable config file at '" + copy + "'"), 1u);
  EXPECT_EQ(opened_file_id(), kInterfaceId);
}

TEST_F(ConfigTest, ReadableFileLeavesNoCopy) {
  // The clear id makes first use rewrite this file, yet no copy is due, because the text could be
  // parsed.
  write_file(config_path(), "id = '77'\n");
  (void)config_snapshot();
  EXPECT_EQ(testing::inode_of(unreadable_config_copy_path()), 0u);
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigTest, FileFormHasItsFieldsInOrderAndNeverTheId) {
  Config record;
  record.id = "must-not-appear";
  record.enc_id = "00e";
  record.password = "pw";
  record.salt = "s";
  record.key_pair = {{1, 255}, {7}};
  record.key_confirmed = true;
  // Entered with b first, while the file lists a first: the entries are written in key order.
  record.keys_confirmed = {{"b", false}, {"a", true}};
  auto text = encode_record<ConfigFormat>(record);
  ASSERT_TRUE(text);
  // The table comes last for a reason: in TOML, a plain key written after [keys_confirmed] would
  // belong to that table. The id set above is nowhere in the text.
  EXPECT_EQ(*text,
            "enc_id = '00e'\n"
            "password = 'pw'\n"
            "salt = 's'\n"
            "key_pair = [\n"
            "    [\n"
            "        1,\n"
            "        255,\n"
            "    ],\n"
            "    [7],\n"
            "]\n"
            "key_confirmed = true\n"
            "\n"
            "[keys_confirmed]\n"
            "a = true\n"
            "b = false\n");
  auto back = decode_record<ConfigFormat>(*text);
  ASSERT_TRUE(back);
  // The id is the one field lost on the way through the file form, so it is cleared before the
  // records are compared.
  record.id.clear();
  EXPECT_EQ(*back, record);
}

// Tolerant reading: a field that does not fit takes its default, the others keep theirs.
struct ReadCase {
  const char* label;
  const char* toml;
  Config expected;
};

class ConfigReadTest : public ::testing::TestWithParam<ReadCase> {};

// Decoding succeeds even if a field has the wrong type or range; the expected record shows which
// fields fell back to their defaults.
TEST_P(ConfigReadTest, ReadsEachFieldOnItsOwn) {
  auto record = decode_record<ConfigFormat>(GetParam().toml);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, GetParam().expected);
}

// Builds the expected record for cases in which the salt alone survives, which proves that a bad
// neighbour does not spoil it.
Config with_salt(Config c) {
  c.salt = "s";
  return c;
}

// A key pair must be two arrays of byte values. With 256 in one half, a third half, or plain
// numbers as halves, the pair becomes empty as a whole instead of being read in part. In the same
// way one entry that is not a boolean empties keys_confirmed. Keys must match in case, so 'Salt'
// is ignored.
INSTANTIATE_TEST_SUITE_P(
    Fields, ConfigReadTest,
    ::testing::Values(
        ReadCase{"byte_out_of_range", "salt = 's'\nkey_pair = [[1, 256], [2]]\n",
                 with_salt(Config{})},
        ReadCase{"three_halves", "salt = 's'\nkey_pair = [[1], [2], [3]]\n", with_salt(Config{})},
        ReadCase{"halves_not_arrays", "salt = 's'\nkey_pair = [1, 2]\n", with_salt(Config{})},
        ReadCase{"one_bad_confirmation_empties_the_map",
                 "salt = 's'\n[keys_confirmed]\na = true\nb = 'x'\n", with_salt(Config{})},
        ReadCase{"string_flag", "salt = 's'\nkey_confirmed = 'true'\n", with_salt(Config{})},
        ReadCase{"unknown_and_differently_cased_keys_ignored",
                 "Salt = 'no'\nother = 1\nsalt = 's'\n", with_salt(Config{})},
        ReadCase{"whole_record",
                 "id = 'i'\nenc_id = 'e'\npassword = 'p'\nsalt = 's'\n"
                 "key_pair = [[0, 9], []]\nkey_confirmed = true\n[keys_confirmed]\nk = true\n",
                 Config{"i", "e", "p", "s", {{0, 9}, {}}, true, {{"k", true}}}}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(ConfigTest, SavingClearsAnInvalidStorageInTheFileButNotInMemory) {
  (void)config_snapshot();
  // Outwardly this is hashed storage, "01" and a base64 body sealed on this machine, but the three
  // bytes inside are not a valid password hash.
  const std::string hashed =
      "01" + base64_encode(*machine_secretbox(std::vector<std::uint8_t>{'0', '0', 'x'}, true));
  log::CaptureForTesting capture;
  update_config([&](Config& c) {
    c.password = hashed;
    c.salt = "salt";
    return true;
  });
  EXPECT_EQ(capture.count("Clearing invalid permanent password storage before storing config: "
                          "Invalid permanent password encrypted hash storage"),
            1u);
  // Password and salt are cleared together in the file. The record in memory is not touched, so
  // its password still reads as set.
  EXPECT_EQ(file_record().password, "");
  EXPECT_EQ(file_record().salt, "");
  EXPECT_EQ(config_snapshot().password, hashed);
}

TEST_F(ConfigTest, LegacyPasswordReachesTheFileSealedAndKeepsItsCipherText) {
  (void)config_snapshot();
  update_config([](Config& c) {
    c.password = "legacy";
    return true;
  });
  const std::string sealed = file_record().password;
  EXPECT_EQ(decrypt_if_encrypted(sealed), (OpenedField{"legacy", true, false}));
  // Changes an unrelated field just to force another save; the password's cipher text must come
  // through it unaltered.
  update_config([](Config& c) {
    c.key_confirmed = !c.key_confirmed;
    return true;
  });
  EXPECT_EQ(file_record().password, sealed);
  EXPECT_EQ(config_snapshot().password, "legacy");
}

TEST_F(ConfigTest, LegacySealedPasswordIsHeldOpenedAndStoredWithItsCipherText) {
  // The file starts out with a sealed password. Memory holds it opened, and the later save must
  // put back this very cipher text instead of sealing the text anew.
  const std::string sealed = encrypt_unless_encrypted("old-secret", 128, "password");
  write_file(config_path(), "enc_id = " + toml_string(encrypt_unless_encrypted("9", 128, "id")) +
                                "\npassword = " + toml_string(sealed) + "\n");
  EXPECT_EQ(config_snapshot().password, "old-secret");
  EXPECT_TRUE(has_permanent_password());
  update_config([](Config& c) {
    c.salt = "changed";
    return true;
  });
  EXPECT_EQ(file_record().password, sealed);
}

TEST_F(ConfigTest, ReplaceWritesOnlyADifferentRecord) {
  Config current = config_snapshot();
  const ino_t before = testing::inode_of(config_path());
  // An equal record is no change: the call returns false and the file keeps its inode.
  EXPECT_FALSE(replace_config(current));
  EXPECT_EQ(testing::inode_of(config_path()), before);

  current.id = "1234";
  current.keys_confirmed["k"] = true;
  EXPECT_TRUE(replace_config(current));
  EXPECT_EQ(config_snapshot(), current);
  // The test altered id and left enc_id alone, so the save itself must have derived the file's
  // enc_id from the new id.
  EXPECT_EQ(opened_file_id(), "1234");
  EXPECT_EQ(file_record().keys_confirmed, current.keys_confirmed);
}

TEST_F(ConfigTest, ReplaceKeepsAPushedPairOfAnyLength) {
  Config pushed = config_snapshot();
  pushed.key_pair = {{1, 2, 3}, {4}};
  EXPECT_TRUE(replace_config(pushed));
  EXPECT_EQ(config_snapshot().key_pair, pushed.key_pair);
  EXPECT_EQ(file_record().key_pair, pushed.key_pair);
  // The pair is kept and saved just as it was pushed, but halves of 3 and 1 bytes are not offered
  // as a usable key pair.
  EXPECT_FALSE(stored_key_pair());
}

TEST_F(ConfigTest, ReplaceWithAnotherPairInvalidatesTheCache) {
  const DeviceKeyPair first = device_key_pair();
  // Runs the stores that the fixture has queued, so that the new pair is in the record before the
  // replacements begin.
  run_key_stores();
  ASSERT_EQ(stored_key_pair(), first);

  Config same = config_snapshot();
  // The salt has no bearing on the keys, so this replacement must leave the cached pair alone.
  same.salt = "x";
  log::CaptureForTesting capture;
  EXPECT_TRUE(replace_config(same));
  EXPECT_EQ(capture.count("key pair cache invalidated"), 0u);

  Config other = config_snapshot();
  // The same bit is flipped in both halves, at byte 0 of the public key and byte 32 of the secret
  // key. The pair thus differs from the cached one but keeps its lengths.
  other.key_pair.public_key[0] ^= 1;
  other.key_pair.secret_key[32] ^= 1;
  EXPECT_TRUE(replace_config(other));
  EXPECT_EQ(capture.count("key pair cache invalidated"), 1u);
  EXPECT_EQ(device_key_pair(), other.key_pair);
  // The pair now comes from the record itself, so asking for it must not queue another store.
  EXPECT_TRUE(key_stores_.empty());
}

TEST_F(ConfigTest, DebugFormHidesTheSecrets) {
  Config record{"id1", "00enc", "hunter2", "pepper", {{9, 9, 9}, {5, 6}}, true, {{"k", true}}};
  // The password, the salt and the first half of the key pair appear only as empty or not; the
  // second half is printed in full.
  const std::string text = config_debug_text(record);
  EXPECT_EQ(
      text,
      "Config { id: \"id1\", enc_id: \"00enc\", password: <not empty>, salt: <not empty>, "
      "key_pair: (<not empty>, [5, 6]), key_confirmed: true, keys_confirmed: {\"k\": true} }");
  record.password.clear();
  // A missing password can still be told from a hidden one.
  EXPECT_NE(config_debug_text(record).find("password: <empty>"), std::string::npos);
}

}  // namespace
}  // namespace trov_common::config
