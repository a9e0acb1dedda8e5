/*
 * Checks how a device id is derived, stored and read back. An address list is reduced to a 29-bit
 * number, or the host name is used instead when a built-in switch selects it. device_id()
 * generates and stores an id when there is none, and later calls read the stored one. The stateful
 * tests share the fixture's host name and interface list, which can be changed mid-test because
 * the installed sources read them at call time. Writes are detected by comparing the record file's
 * inode before and after a call.
 */
#include "libs/trov_common/src/config/device_id.h"

#include <gtest/gtest.h>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using platform::LinkLayerAddress;
using testing::IdentityStoreTest;

constexpr const char* kInterfaceId = IdentityStoreTest::kInterfaceId;

// One address list and the number expected from it; id is nullopt when no address in the list
// qualifies.
struct AddressCase {
  const char* label;
  std::vector<LinkLayerAddress> addresses;
  std::optional<std::uint32_t> id;
};

class AddressRuleTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressRuleTest, TakesTheFirstQualifyingAddress) {
  EXPECT_EQ(id_number_from_addresses(GetParam().addresses), GetParam().id);
}

// Builds an interface that is not loopback. The default name serves the cases where only the bytes
// matter.
LinkLayerAddress nic(std::vector<std::uint8_t> address, std::string name = "en0") {
  return {std::move(name), std::move(address), false};
}

// The number is bytes 2 to 5 read big-endian with the top three bits cleared: 42 ab cd ef becomes
// 0x02abcdef, which is 44813807, and ff ff ff ff becomes 0x1fffffff, which is 536870911. Loopback,
// all-zero and non-six-byte entries are passed over, and the first one left wins in list order, so
// "zz" with 9 beats the later "aa" with 1.
INSTANTIATE_TEST_SUITE_P(
    Lists, AddressRuleTest,
    ::testing::Values(
        AddressCase{"bytes_2_to_5_with_top_bits_cleared",
                    {nic({0x00, 0x1c, 0x42, 0xab, 0xcd, 0xef})},
                    44813807u},
        AddressCase{"largest", {nic({0x12, 0x34, 0xff, 0xff, 0xff, 0xff})}, 536870911u},
        AddressCase{"bytes_0_and_1_unused", {nic({0xff, 0xff, 0x00, 0x00, 0x00, 0x05})}, 5u},
        AddressCase{
            "all_zero_skipped", {nic({0, 0, 0, 0, 0, 0}), nic({0, 0, 0, 0, 1, 0}, "en1")}, 256u},
        AddressCase{"loopback_skipped_even_when_not_zero",
                    {{"lo", {1, 2, 3, 4, 5, 6}, true}, nic({0, 0, 0, 0, 0, 9})},
                    9u},
        AddressCase{
            "only_six_byte_addresses",
            {nic({}), nic({1, 2, 3, 4, 5, 6, 7, 8}), nic({1, 2, 3, 4, 5}), nic({0, 0, 0, 0, 0, 3})},
            3u},
        AddressCase{
            "long_interface_names_qualify", {nic({0, 0, 0, 0, 0, 7}, "enp0s31f6-long-name")}, 7u},
        AddressCase{"list_order_not_sorted",
                    {nic({0, 0, 0, 0, 0, 9}, "zz"), nic({0, 0, 0, 0, 0, 1}, "aa")},
                    9u},
        AddressCase{"nothing_qualifies", {{"lo", {0, 0, 0, 0, 0, 0}, true}}, std::nullopt},
        AddressCase{"empty_list", {}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.label); });

// Reads the real interfaces of the machine running the test, so it can assert only what holds
// anywhere: the call succeeds, and an interface named "lo", if present, is flagged as loopback.
TEST(LinkLayerAddressesTest, SystemListReadsAndHoldsLoopbackAsLoopback) {
  auto addresses = platform::link_layer_addresses();
  ASSERT_TRUE(addresses) << addresses.error().message;
  for (const auto& a : *addresses) {
    if (a.interface_name == "lo") {
      EXPECT_TRUE(a.loopback);
    }
  }
}

class DeviceIdTest : public IdentityStoreTest {};

// The built-in switch decides between the host name and the interface address.
struct SourceCase {
  const char* label;
  std::optional<std::string> allow_hostname;  // builtin "allow-hostname-as-id"
  // A Result rather than a string, so that a case can also stand for a host name that cannot be
  // read.
  Result<std::string> host_name;
  const char* id;
  const char* warning;  // "" for none
};

class DeviceIdSourceTest : public DeviceIdTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(DeviceIdSourceTest, GeneratesFromTheChosenSource) {
  const SourceCase& c = GetParam();
  if (c.allow_hostname) builtin_options().set("allow-hostname-as-id", *c.allow_hostname);
  // The fixture's host name source returns this member when called, so assigning it after SetUp
  // still takes effect.
  host_name_ = c.host_name;
  log::CaptureForTesting capture;
  EXPECT_EQ(generate_device_id(), std::optional<std::string>(c.id));
  if (*c.warning) {
    EXPECT_EQ(capture.count(c.warning), 1u);
  }
  // Derived from the expected id, not the returned one: the "Generated id" line must appear once
  // for an interface id and not at all for a host name.
  const bool from_interface = std::string(c.id) == kInterfaceId;
  EXPECT_EQ(capture.count(std::string("Generated id ") + kInterfaceId), from_interface ? 1u : 0u);
}

// Only an exact upper-case "Y" selects the host name. Each blank becomes its own hyphen, so two
// blanks in a row give "--".
INSTANTIATE_TEST_SUITE_P(
    Sources, DeviceIdSourceTest,
    ::testing::Values(SourceCase{"host_name_with_blanks_as_hyphens", "Y",
                                 std::string("My Mac  mini"), "My-Mac--mini", ""},
                      SourceCase{"lower_case_y_uses_the_interface", "y", std::string("My Mac"),
                                 kInterfaceId, ""},
                      SourceCase{"no_switch_uses_the_interface", std::nullopt,
                                 std::string("My Mac"), kInterfaceId, ""},
                      SourceCase{"unreadable_host_name_falls_back", "Y",
                                 Result<std::string>(tl::unexpected(Error("boom"))), kInterfaceId,
                                 "Failed to get hostname, \"boom\", fallback to auto id"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(DeviceIdTest, EmptyIdIsFilledOnlyByDeviceId) {
  addresses_.clear();
  EXPECT_EQ(device_id_or("fallback"), "fallback");
  EXPECT_EQ(device_id(), "");
  // Inode 0 means no file: a failed generation must not leave an empty id on disk.
  EXPECT_EQ(testing::inode_of(config_path()), 0u);

  addresses_ = {{"en0", {0, 0, 0, 0, 0, 42}, false}};
  // An address is available now, yet device_id_or still returns the fallback, because it reads the
  // id without generating one. The device_id() call that follows creates and stores 42, after
  // which both agree.
  EXPECT_EQ(device_id_or("fallback"), "fallback");
  EXPECT_EQ(device_id(), "42");
  EXPECT_EQ(device_id_or("fallback"), "42");
  EXPECT_EQ(decrypt_if_encrypted(load_config_file().enc_id).text, "42");
}

TEST_F(DeviceIdTest, StoringAnIdSealsItAndWritesOnlyOnChange) {
  EXPECT_EQ(device_id(), kInterfaceId);
  // Taken after device_id() has written the generated id, so a changed inode could only come from
  // storing the same id again.
  const ino_t before = testing::inode_of(config_path());
  store_device_id(kInterfaceId);
  EXPECT_EQ(testing::inode_of(config_path()), before);
  store_device_id("custom id");
  EXPECT_EQ(device_id(), "custom id");
  EXPECT_EQ(decrypt_if_encrypted(load_config_file().enc_id).text, "custom id");
  // The id must not appear as readable text in the file, only in its sealed form.
  EXPECT_EQ(testing::read_file(config_path()).find("custom id"), std::string::npos);
}

// stored and set_to are the flag before and after the call; written says whether the record file
// must be replaced.
struct ConfirmCase {
  const char* label;
  bool stored;
  bool set_to;
  bool written;
  std::map<std::string, bool> confirmed_after;
};

class KeyConfirmedTest : public DeviceIdTest, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(KeyConfirmedTest, FalseEmptiesTheFlagsAndOnlyChangesWrite) {
  const ConfirmCase& c = GetParam();
  Config record = config_snapshot();
  record.key_confirmed = c.stored;
  record.keys_confirmed = {{"k", true}};
  replace_config(record);
  // Taken after replace_config, so that only the write made by store_key_confirmed counts.
  const ino_t before = testing::inode_of(config_path());
  store_key_confirmed(c.set_to);
  EXPECT_EQ(is_key_confirmed(), c.set_to);
  EXPECT_EQ(config_snapshot().keys_confirmed, c.confirmed_after);
  EXPECT_EQ(testing::inode_of(config_path()) != before, c.written);
  EXPECT_EQ(load_config_file().keys_confirmed, c.confirmed_after);
}

// The per-key flags are emptied only on a change from true to false. Setting false over false
// changes nothing, so "k" survives and the file is left alone.
INSTANTIATE_TEST_SUITE_P(
    Changes, KeyConfirmedTest,
    ::testing::Values(ConfirmCase{"false_to_false", false, false, false, {{"k", true}}},
                      ConfirmCase{"true_to_false", true, false, true, {}},
                      ConfirmCase{"false_to_true", false, true, true, {{"k", true}}},
                      ConfirmCase{"true_to_true", true, true, false, {{"k", true}}}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace trov_common::config
