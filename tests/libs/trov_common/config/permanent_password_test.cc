/*
 * Covers the permanent password in its stored forms: plain text, a legacy value sealed behind
 * "00", and the current form, a salted hash sealed behind "01". The tests go from checking a
 * record, through judging whether a storage can be used, to changing the password against a preset
 * and handling the salt. Sealing depends on the machine UUID, so a value sealed under another UUID
 * does not open. A salt and the hash made with it belong together, and a successful change of the
 * stored password also clears the trusted devices in Config2.
 */
#include "libs/trov_common/src/config/permanent_password.h"

#include <gtest/gtest.h>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/password_security.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::IdentityStoreTest;

// Stands for a second machine: what is sealed under this UUID cannot be opened under the fixture's
// kUuid.
constexpr char kOtherUuid[] = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF";
constexpr char kInvalidHash[] = "Invalid permanent password encrypted hash storage";
constexpr char kNeedsSalt[] = "Permanent password hash storage requires a non-empty salt";

// The span points into `text` without copying, so it is valid only as long as those characters
// are.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Storage texts, made inside the tests so that sealing uses the fixture's UUID.
std::string sealed_00(std::string_view plain) {
  return "00" + base64_encode(*machine_secretbox(bytes_of(plain), true));
}
// Takes any inner text, so a test can also build a "01" value that opens but holds no hash. A
// proper inner text comes from inner_hash().
std::string sealed_01(std::string_view inner) {
  return "01" + base64_encode(*machine_secretbox(bytes_of(inner), true));
}
// The inner form has its own "00" prefix, followed by Base64 of the 32-byte digest. It also serves
// unsealed, as a preset password with a salt.
std::string inner_hash(std::string_view password, std::string_view salt) {
  return "00" + base64_encode(hash_password_with_salt(password, salt));
}

class PasswordTest : public IdentityStoreTest {
 protected:
  void SetUp() override {
    IdentityStoreTest::SetUp();
    (void)config_snapshot();  // first use done: later writes come from the code under test
  }
  // Bypasses change_permanent_password(), so pairs that it would not produce, such as a hash
  // without a salt, can be put into the record.
  void store(std::string storage, std::string salt) {
    update_config([&](Config& c) {
      c.password = std::move(storage);
      c.salt = std::move(salt);
      return true;
    });
  }
  void preset(std::string password, std::string salt) {
    hard_options().set("password", std::move(password));
    hard_options().set("salt", std::move(salt));
  }
  // Whether Config2 holds the sealed empty trusted-device list.
  bool trusted_devices_cleared() {
    // An empty field does not count as cleared: clearing writes the list "[]" in sealed form, and
    // that is what has to be found in the file.
    OpenedField opened = decrypt_if_encrypted(load_config2_file().trusted_devices);
    return opened.decrypted && opened.text == "[]";
  }
  // Empties the field so that a sealed "[]" found later can only come from the change being
  // tested.
  void forget_trusted_devices() {
    update_config2([](Config2& c) {
      c.trusted_devices.clear();
      return true;
    });
  }
};

// validate_password_storage over every stored form.
struct ValidateCase {
  const char* label;
  // A function rather than a text, because the case table is built before a fixture has set the
  // UUID that sealing depends on.
  std::string (*storage)();
  const char* salt;
  std::optional<std::string> error;
  const char* password_after;  // nullptr: unchanged
};

class ValidateTest : public PasswordTest, public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(ValidateTest, ReportsTheErrorAndOpensLegacySealedValues) {
  const ValidateCase& c = GetParam();
  Config record;
  record.password = c.storage();
  record.salt = c.salt;
  const std::string before = record.password;
  // The record is passed to be changed: a legacy value that opens is replaced by its plain text,
  // even though no error is reported.
  EXPECT_EQ(validate_password_storage(record), c.error);
  EXPECT_EQ(record.password, c.password_after ? std::string(c.password_after) : before);
}

// The prefix alone does not settle the form. "00abc!" is not valid Base64, so it passes as a plain
// password, while "00" with 48 bytes that do not open is an error. A "01" value that does not open
// gives no error and is left as it is. Once "01" has opened, its content must be a hash with its
// own "00", and the salt must not be empty.
INSTANTIATE_TEST_SUITE_P(
    Forms, ValidateTest,
    ::testing::Values(
        ValidateCase{"empty", [] { return std::string(); }, "", std::nullopt, nullptr},
        ValidateCase{"one_byte", [] { return std::string("0"); }, "", std::nullopt, nullptr},
        ValidateCase{"plain", [] { return std::string("hunter2"); }, "", std::nullopt, nullptr},
        ValidateCase{"legacy_sealed_opens", [] { return sealed_00("old pass"); }, "", std::nullopt,
                     "old pass"},
        ValidateCase{"plain_starting_with_00", [] { return std::string("00abc!"); }, "",
                     std::nullopt, nullptr},
        ValidateCase{"sealed_elsewhere",
                     [] { return "00" + base64_encode(std::vector<std::uint8_t>(48, 9)); }, "",
                     kInvalidHash, nullptr},
        ValidateCase{"current_hash", [] { return sealed_01(inner_hash("pw", "salt")); }, "salt",
                     std::nullopt, nullptr},
        ValidateCase{"current_hash_without_salt",
                     [] { return sealed_01(inner_hash("pw", "salt")); }, "", kNeedsSalt, nullptr},
        ValidateCase{"current_form_not_a_hash", [] { return sealed_01("00c2hvcnQ="); }, "salt",
                     kInvalidHash, nullptr},
        ValidateCase{"current_form_without_00", [] { return sealed_01("plain"); }, "salt",
                     kInvalidHash, nullptr},
        ValidateCase{"01_that_does_not_open",
                     [] { return "01" + base64_encode(std::vector<std::uint8_t>(87, 1)); }, "",
                     std::nullopt, nullptr},
        ValidateCase{"01_with_bad_base64", [] { return std::string("01 not base64"); }, "",
                     std::nullopt, nullptr}),
    [](const auto& p) { return std::string(p.param.label); });

// password_storage_usable / has_permanent_password with what the record holds.
struct UsableCase {
  const char* label;
  std::string (*storage)();
  const char* salt;
  bool usable;
  const char* error_log;  // "" for none
};

class UsableTest : public PasswordTest, public ::testing::WithParamInterface<UsableCase> {};

TEST_P(UsableTest, TellsWhetherAPasswordCanBeChecked) {
  const UsableCase& c = GetParam();
  // Built once and used for both checks, so the direct judgement and the one through the record
  // concern the same text.
  const std::string storage = c.storage();
  log::CaptureForTesting capture;
  EXPECT_EQ(password_storage_usable(storage, c.salt), c.usable);
  // Counted before has_permanent_password() runs below, since that judges the storage again and
  // could log the message a second time.
  if (*c.error_log) {
    EXPECT_EQ(capture.count(c.error_log), 1u);
  }
  for (const auto& e : capture.entries()) {
    if (e.level == log::Level::Error) {
      EXPECT_EQ(e.target, "trov_common::config::permanent_password");
    }
  }
  store(storage, c.salt);
  EXPECT_EQ(has_permanent_password(), c.usable);
}

// Plain text can be checked without a salt, even a single "0", but a hash cannot: without its salt
// it is unusable, and this case expects no message. The logged cases are the two whose form looks
// right but whose content cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Forms, UsableTest,
    ::testing::Values(
        UsableCase{"empty", [] { return std::string(); }, "", false, ""},
        UsableCase{"hash_with_salt", [] { return sealed_01(inner_hash("a", "s")); }, "s", true, ""},
        UsableCase{"hash_without_salt", [] { return sealed_01(inner_hash("a", "s")); }, "", false,
                   ""},
        UsableCase{"current_form_not_a_hash", [] { return sealed_01("nonsense"); }, "s", false,
                   "Permanent password storage looks current but cannot be decoded as a hash"},
        UsableCase{"plain", [] { return std::string("pw"); }, "", true, ""},
        UsableCase{"one_byte", [] { return std::string("0"); }, "", true, ""},
        UsableCase{"sealed_that_opens", [] { return sealed_00("pw"); }, "", true, ""},
        UsableCase{"sealed_elsewhere",
                   [] { return "00" + base64_encode(std::vector<std::uint8_t>(48, 9)); }, "", false,
                   "Permanent password storage looks encrypted but cannot be decrypted"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(PasswordTest, CurrentFormSealedElsewhereIsKeptAsALegacyPasswordAndSealedAt00) {
  SetMachineUuidSourceForTesting([] { return Result<std::string>(kOtherUuid); }, [](auto) {});
  // The UID is cached, so each change of the UUID source needs a reset to take effect. Without the
  // second one the value would still open, and the test would miss its point.
  ResetMachineUidForTesting();
  const std::string foreign = sealed_01(inner_hash("pw", "s"));
  SetMachineUuidSourceForTesting([] { return Result<std::string>(kUuid); }, [](auto) {});
  ResetMachineUidForTesting();

  Config record;
  record.password = foreign;
  // A "01" text that does not open is taken for a plain legacy password, hence no error.
  EXPECT_EQ(validate_password_storage(record), std::nullopt);
  store(foreign, "");
  const std::string in_file = load_config_file().password;
  EXPECT_EQ(in_file.substr(0, 2), "00");
  // The foreign text was sealed whole, its "01" included, so opening the outer "00" layer gives it
  // back unchanged.
  EXPECT_EQ(decrypt_if_encrypted(in_file).text, foreign);
}

// change_permanent_password with a preset, a stored storage and a new password.
enum class After { Empty, Unchanged, Hashed };

struct ChangeCase {
  const char* label;
  // "hashed:pp" is a marker that the test body replaces with the hash of "pp" under preset_salt.
  const char* preset_password;
  const char* preset_salt;
  bool stored_before;  // a hashed storage of "old" is stored first
  const char* password;
  bool accepted;
  After storage_after;
  bool trusted_cleared;
  bool is_preset_after;
};

class ChangeTest : public PasswordTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTest, StoresRefusesOrKeepsThePreset) {
  const ChangeCase& c = GetParam();
  // "00" + Base64 of 32 bytes in a preset with a salt is the hash of the preset password.
  const std::string preset_text = std::string(c.preset_password) == "hashed:pp"
                                      ? inner_hash("pp", c.preset_salt)
                                      : std::string(c.preset_password);
  // The preset has to be in place before "old" is stored and before the tested change, because a
  // change compares the new password with the preset.
  preset(preset_text, c.preset_salt);
  if (c.stored_before) {
    ASSERT_TRUE(change_permanent_password("old"));
  }
  // Storing "old" has already cleared the trusted devices, so the field is emptied again;
  // otherwise trusted_cleared would be true in each case that stores "old" first.
  forget_trusted_devices();
  const auto [before, salt_before] = permanent_password_storage_and_salt();

  EXPECT_EQ(change_permanent_password(c.password), c.accepted);
  const auto [after, salt] = permanent_password_storage_and_salt();
  switch (c.storage_after) {
    case After::Empty:
      EXPECT_EQ(after, "");
      EXPECT_EQ(load_config_file().password, "");
      break;
    case After::Unchanged:
      EXPECT_EQ(after, before);
      break;
    case After::Hashed: {
      // The 2-character prefix plus 116 characters of Base64, which is what 87 sealed bytes take:
      // 87 / 3 * 4 = 116.
      EXPECT_EQ(after.size(), 118u);
      EXPECT_EQ(load_config_file().password, after);
      auto hash = decode_hashed_password(after);
      ASSERT_TRUE(hash);
      // The stored digest is compared with one computed afresh from the password and the salt
      // returned with the storage, so a change that stored one salt and hashed with another would
      // fail here.
      EXPECT_EQ(*hash, hash_password_with_salt(c.password, salt));
      break;
    }
  }
  // In the table this is true exactly where storage_after is not Unchanged: a new hash or a
  // removal clears the devices, and a change that does nothing keeps them.
  EXPECT_EQ(trusted_devices_cleared(), c.trusted_cleared);
  EXPECT_EQ(permanent_password_is_preset(), c.is_preset_after);
}

// A preset that already matches makes storing needless: "pp" with nothing stored leaves the record
// as it is. With "old" stored the same "pp" is hashed and stored, since the storage comes before
// the preset. Clearing removes the storage and puts the preset back in force. A preset with a salt
// must be in hash form, so "pp" with salt "ps" does not match the password "pp", which is then
// stored. The stored password itself is not compared: setting "old" again writes anew.
INSTANTIATE_TEST_SUITE_P(
    Rules, ChangeTest,
    ::testing::Values(
        ChangeCase{"set_a_password", "", "", false, "abc", true, After::Hashed, true, false},
        ChangeCase{"same_password_again_writes_anew", "", "", true, "old", true, After::Hashed,
                   true, false},
        ChangeCase{"clear_a_stored_password", "", "", true, "", true, After::Empty, true, false},
        ChangeCase{"clear_with_nothing_stored", "", "", false, "", true, After::Unchanged, false,
                   false},
        ChangeCase{"clear_brings_the_preset_back", "pp", "", true, "", true, After::Empty, true,
                   true},
        ChangeCase{"plain_preset_stays_while_nothing_is_stored", "pp", "", false, "pp", true,
                   After::Unchanged, false, true},
        ChangeCase{"plain_preset_is_stored_over_a_storage", "pp", "", true, "pp", true,
                   After::Hashed, true, false},
        ChangeCase{"hashed_preset_matches", "hashed:pp", "ps", false, "pp", true, After::Unchanged,
                   false, true},
        ChangeCase{"hashed_preset_other_password", "hashed:pp", "ps", false, "other", true,
                   After::Hashed, true, false},
        ChangeCase{"salted_preset_not_in_hash_form_never_matches", "pp", "ps", false, "pp", true,
                   After::Hashed, true, false}),
    [](const auto& p) { return std::string(p.param.label); });

// Only an upper-case "Y" turns changes off; with "y" the same call succeeds. The check in between
// shows that the refusal left no storage behind.
TEST_F(PasswordTest, BuiltinSwitchRefusesChanges) {
  builtin_options().set("disable-change-permanent-password", "Y");
  EXPECT_FALSE(change_permanent_password("abc"));
  EXPECT_EQ(permanent_password_storage_and_salt().first, "");
  builtin_options().set("disable-change-permanent-password", "y");
  EXPECT_TRUE(change_permanent_password("abc"));
}

TEST_F(PasswordTest, FirstPasswordGeneratesASaltFromTheAlphabet) {
  ASSERT_TRUE(change_permanent_password("abc"));
  const auto [storage, salt] = permanent_password_storage_and_salt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of(kPasswordAlphabet), std::string::npos);
  EXPECT_EQ(load_config_file().salt, salt);
  EXPECT_TRUE(has_permanent_password());
  // The salt stays for later passwords.
  ASSERT_TRUE(change_permanent_password("def"));
  // A stored salt is reused, so the second password is hashed with the salt that the first one
  // generated.
  EXPECT_EQ(permanent_password_storage_and_salt().second, salt);
}

TEST_F(PasswordTest, HashIsSha256OfPasswordThenSalt) {
  // SHA-256("abc") with an empty salt and of "ab" + "c" are the same known digest.
  const std::string expected = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
  EXPECT_EQ(base64_encode(hash_password_with_salt("abc", "")), expected);
  // There is no separator between the two parts, so "ab" with salt "c" hashes the same three bytes
  // as "abc". With the salt in front the input would be "cab", and this line would fail while the
  // one above still passed.
  EXPECT_EQ(base64_encode(hash_password_with_salt("ab", "c")), expected);
}

struct PresetCase {
  const char* label;
  const char* password;
  const char* salt;
  bool usable;
};

class PresetTest : public PasswordTest, public ::testing::WithParamInterface<PresetCase> {};

// A preset is judged here with nothing stored, so has_permanent_password() has to give the same
// answer as the preset check.
TEST_P(PresetTest, UsableOnlyInClearWithoutSaltOrAsAHashWithOne) {
  preset(GetParam().password, GetParam().salt);
  EXPECT_EQ(preset_password_usable(), GetParam().usable);
  EXPECT_EQ(has_permanent_password(), GetParam().usable);
}

// Without a salt the preset is taken as clear text; with one it must be "00" and Base64 of 32
// bytes. The long text is the digest made with an empty salt, yet it is usable with salt "s": the
// check is about form, and nothing is compared with a password. Four Base64 characters give just 3
// bytes, so the short one is refused.
INSTANTIATE_TEST_SUITE_P(
    Presets, PresetTest,
    ::testing::Values(PresetCase{"none", "", "", false}, PresetCase{"salt_only", "", "s", false},
                      PresetCase{"clear", "pp", "", true},
                      PresetCase{"hash_with_salt",
                                 "00ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", "s", true},
                      PresetCase{"clear_with_salt", "pp", "s", false},
                      PresetCase{"short_hash_with_salt", "00YWJj", "s", false}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(PasswordTest, SaltRules) {
  log::CaptureForTesting capture;
  EXPECT_EQ(salt_or_generate().size(), 32u);
  const std::string generated = load_config_file().salt;
  // The first call stored the salt it generated, so the second returns that one. A fresh salt on
  // each call would leave earlier hashes impossible to check.
  EXPECT_EQ(salt_or_generate(), generated);

  // From here on the record holds a hash made with the generated salt, which is what the next two
  // store_salt() calls depend on.
  ASSERT_TRUE(change_permanent_password("abc"));
  const ino_t before = testing::inode_of(config_path());
  store_salt(generated);  // the current salt: nothing happens even though hashed
  EXPECT_EQ(testing::inode_of(config_path()), before);
  // More severe levels have lower values, so this demands that no warning or error has been logged
  // so far. It must stay above the refused store below, which logs one of its own.
  for (const auto& e : capture.entries()) EXPECT_GT(e.level, log::Level::Warn) << e.message;

  // A different salt would make the stored hash impossible to match, so the call is refused and
  // the generated salt stays.
  store_salt("other");
  EXPECT_EQ(capture.count("Refusing to set salt because permanent password is hashed"), 1u);
  EXPECT_EQ(permanent_password_storage_and_salt().second, generated);

  // A hashed storage without a salt may get one, with a warning.
  store(permanent_password_storage_and_salt().first, "");
  // With the salt already lost there is nothing left to protect, so the new one is accepted.
  store_salt("fresh");
  EXPECT_EQ(capture.count("Salt is empty but permanent password is hashed and salt is empty"), 1u);
  EXPECT_EQ(load_config_file().salt, "fresh");

  // A plain password does not hold the salt.
  store("plain", "a");
  store_salt("b");
  EXPECT_EQ(permanent_password_storage_and_salt().second, "b");
}

}  // namespace
}  // namespace trov_common::config
