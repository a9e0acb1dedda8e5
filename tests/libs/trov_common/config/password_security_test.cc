/*
 * Checks the options that govern passwords: the make-up and lifetime of the temporary password,
 * when the hide-cm switch applies, the unlock PIN and the registration switch. Most tests set
 * options and then ask the function that reads them, so the option texts and their exact spelling
 * are what is tested. The temporary password lives in memory, while the PIN is kept sealed in
 * Config2.
 */
#include "libs/trov_common/src/config/password_security.h"

#include <gtest/gtest.h>

#include <set>

#include "libs/trov_common/src/config/field_seal.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::ConfigStoreTest;

struct TemporaryCase {
  const char* label;
  // nullopt leaves the option unset, so the case shows what applies without it.
  std::optional<std::string> length_option;
  std::optional<std::string> numeric_option;
  std::size_t length;
  std::string_view alphabet;
};

class TemporaryPasswordTest : public ConfigStoreTest,
                              public ::testing::WithParamInterface<TemporaryCase> {};

TEST_P(TemporaryPasswordTest, LengthAndAlphabetFollowTheOptions) {
  const TemporaryCase& c = GetParam();
  if (c.length_option) store_option("temporary-password-length", *c.length_option);
  if (c.numeric_option) store_option("allow-numeric-one-time-password", *c.numeric_option);
  std::set<char> seen;
  // Even the shortest passwords give 1200 characters in 200 rounds, about 37 for each of the 32 in
  // the alphabet. A character missing from `seen` therefore points to a fault in the draw and not
  // to chance.
  for (int i = 0; i < 200; ++i) {
    const std::string password = generate_temporary_password();
    ASSERT_EQ(password.size(), c.length) << password;
    ASSERT_EQ(password.find_first_not_of(c.alphabet), std::string::npos) << password;
    seen.insert(password.begin(), password.end());
  }
  // 200 draws reach every character of either alphabet.
  EXPECT_EQ(seen.size(), c.alphabet.size());
}

// The length option is matched as text: "6", "8" and "10" count, while "08" gives 6 although its
// number is 8. Other numbers, such as "7" and "12", also give 6. The numeric switch needs an
// upper-case "Y"; "y" leaves the full alphabet in use.
INSTANTIATE_TEST_SUITE_P(
    Options, TemporaryPasswordTest,
    ::testing::Values(TemporaryCase{"absent", std::nullopt, std::nullopt, 6, kPasswordAlphabet},
                      TemporaryCase{"ten", "10", std::nullopt, 10, kPasswordAlphabet},
                      TemporaryCase{"eight", "8", std::nullopt, 8, kPasswordAlphabet},
                      TemporaryCase{"six", "6", std::nullopt, 6, kPasswordAlphabet},
                      TemporaryCase{"seven", "7", std::nullopt, 6, kPasswordAlphabet},
                      TemporaryCase{"leading_zero", "08", std::nullopt, 6, kPasswordAlphabet},
                      TemporaryCase{"twelve", "12", std::nullopt, 6, kPasswordAlphabet},
                      TemporaryCase{"numeric", "8", "Y", 8, kDigitAlphabet},
                      TemporaryCase{"numeric_lower_case_y", std::nullopt, "y", 6,
                                    kPasswordAlphabet}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(PasswordAlphabetTest, HasNoLookAlikes) {
  EXPECT_EQ(kPasswordAlphabet.size(), 32u);
  EXPECT_EQ(kPasswordAlphabet.find_first_of("01lo"), std::string::npos);
  // The set drops duplicates, so 32 left means none: a repeated character would be drawn more
  // often than the rest.
  EXPECT_EQ(std::set<char>(kPasswordAlphabet.begin(), kPasswordAlphabet.end()).size(), 32u);
}

TEST_F(ConfigStoreTest, TemporaryPasswordLivesUntilRegenerated) {
  const std::string first = temporary_password_value();
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(temporary_password_value(), first);
  std::string next = first;
  // A new draw may equal the old one by chance, about one time in 32^6, so a few retries are
  // allowed before it counts as unchanged.
  for (int i = 0; i < 5 && next == first; ++i) {
    regenerate_temporary_password();
    next = temporary_password_value();
  }
  EXPECT_NE(next, first);
  EXPECT_EQ(testing::inode_of(config2_path()), 0u);  // never stored
}

struct HideCmCase {
  const char* label;
  const char* approve_mode;
  const char* verification_method;
  const char* allow_hide_cm;
  bool allowed;
};

class HideCmTest : public ConfigStoreTest, public ::testing::WithParamInterface<HideCmCase> {};

// Each refused case differs from "all_three" in one option. Storing "" for the method leaves that
// option unset, and an unset method is not taken as the permanent password.
TEST_P(HideCmTest, NeedsAllThreeOptions) {
  const HideCmCase& c = GetParam();
  store_option("approve-mode", c.approve_mode);
  store_option("verification-method", c.verification_method);
  store_option("allow-hide-cm", c.allow_hide_cm);
  EXPECT_EQ(hide_cm_allowed(), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Options, HideCmTest,
    ::testing::Values(HideCmCase{"all_three", "password", "use-permanent-password", "Y", true},
                      HideCmCase{"temporary_password", "password", "use-temporary-password", "Y",
                                 false},
                      HideCmCase{"no_method", "password", "", "Y", false},
                      HideCmCase{"approve_by_click", "click", "use-permanent-password", "Y", false},
                      HideCmCase{"not_allowed", "password", "use-permanent-password", "N", false}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(ConfigStoreTest, UnlockPinIsSealedInConfig2AndIgnoredWhileDisabled) {
  store_unlock_pin("4711");
  EXPECT_EQ(unlock_pin_value(), "4711");
  // Kept as sealed text for the later comparison, which shows that the refused store left the
  // field as it was.
  const std::string in_file = load_config2_file().unlock_pin;
  EXPECT_EQ(decrypt_if_encrypted(in_file), (OpenedField{"4711", true, false}));

  // Disabling hides the PIN without deleting it: reads give "" and stores are ignored, and "4711"
  // is back as soon as the switch is no longer "Y".
  builtin_options().set("disable-unlock-pin", "Y");
  EXPECT_EQ(unlock_pin_value(), "");
  store_unlock_pin("9999");
  EXPECT_EQ(load_config2_file().unlock_pin, in_file);
  builtin_options().set("disable-unlock-pin", "N");
  EXPECT_EQ(unlock_pin_value(), "4711");
}

// An unset switch counts as registration allowed.
TEST_F(ConfigStoreTest, RegistrationSwitchIsOffOnlyForN) {
  EXPECT_FALSE(device_registration_disabled());
  builtin_options().set("register-device", "Y");
  EXPECT_FALSE(device_registration_disabled());
  builtin_options().set("register-device", "N");
  EXPECT_TRUE(device_registration_disabled());
}

}  // namespace
}  // namespace trov_common::config
