/*
 * Checks the trusted-device list at two levels: the strict conversion between devices and JSON,
 * and the list kept sealed in the trusted_devices field of Config2. A store drops aged entries,
 * checks the size, seals the JSON and saves it; a read answers from a cache if one is loaded and
 * otherwise opens and parses the field. The tests steer this by writing the field directly,
 * resetting the cache and moving a fake clock. Cache and clock outlive a single test, so the
 * fixture resets them before and after.
 */
#include "libs/trov_common/src/config/trusted_devices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::ConfigStoreTest;

using Devices = std::vector<TrustedDevice>;
using Bytes = std::vector<std::uint8_t>;

// A fixed time in milliseconds keeps the ages exact; kDay is 24 * 60 * 60 * 1000.
constexpr std::int64_t kNow = 1'718'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// The hardware id is given as text and stored byte by byte, so "a" becomes {97}. Name and platform
// are the same for each device made here, which leaves hwid, time and id to tell them apart.
TrustedDevice device(std::string hwid, std::int64_t time, std::string id = "123456789") {
  return TrustedDevice{Bytes(hwid.begin(), hwid.end()), time, std::move(id), "Ann's Mac", "Mac OS"};
}

// ---- The JSON form and its strict reading.

TEST(TrustedDevicesJsonTest, WritesCompactObjectsInFieldOrder) {
  const Devices devices{TrustedDevice{{1, 255}, -5, "i", "n\"\\\n", "p\xC3\xA9"},
                        TrustedDevice{{}, 0, "", "", ""}};
  const std::string json = trusted_devices_to_json(devices);
  // A raw string does not translate \x escapes, so the two UTF-8 bytes of the platform sit in an
  // ordinary literal between two raw ones. Within the raw parts the backslashes are those of the
  // JSON itself.
  EXPECT_EQ(json, R"([{"hwid":[1,255],"time":-5,"id":"i","name":"n\"\\\n","platform":"p)"
                  "\xC3\xA9"
                  R"("},{"hwid":[],"time":0,"id":"","name":"","platform":""}])");
  EXPECT_EQ(parse_trusted_devices(json), devices);
  EXPECT_EQ(trusted_devices_to_json({}), "[]");
}

struct ParseCase {
  std::string json;
  // No value means the text was refused, which differs from a valid but empty list.
  std::optional<Devices> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.json); }

class TrustedDevicesParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TrustedDevicesParseTest, ReadsWholeListOrNone) {
  EXPECT_EQ(parse_trusted_devices(GetParam().json), GetParam().expected);
}

constexpr char kOne[] = R"({"hwid":[97,98],"time":5,"id":"i","name":"n","platform":"p"})";
// The bytes 97 and 98 are the text "ab", so inputs with either form of hardware id share this
// expected list.
const Devices kOneList{TrustedDevice{{97, 98}, 5, "i", "n", "p"}};
constexpr std::nullopt_t kNone = std::nullopt;

std::string list_of(const std::string& a, const std::string& b = "") {
  return "[" + a + (b.empty() ? "" : "," + b) + "]";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TrustedDevicesParseTest,
    ::testing::Values(
        ParseCase{"[]", Devices{}}, ParseCase{" \n[ ] ", Devices{}},
        ParseCase{list_of(kOne), kOneList},
        ParseCase{list_of(R"({"platform":"p","name":"n","id":"i","time":5,"hwid":"ab"})"),
                  kOneList},
        ParseCase{list_of(R"([[97,98],5,"i","n","p"])"), kOneList},
        ParseCase{list_of(R"(["ab",5,"i","n","p"])"), kOneList},
        ParseCase{list_of(R"({"hwid":"ab","x":[{"y":[[]]}],"time":5,"id":"i","name":"n",)"
                          R"("platform":"p","z":null})"),
                  kOneList},
        ParseCase{list_of(R"({"hwid":"\u00e9","time":-9223372036854775808,"id":"","name":"",)"
                          R"("platform":""})"),
                  Devices{TrustedDevice{
                      {0xC3, 0xA9}, std::numeric_limits<std::int64_t>::min(), "", "", ""}}},
        ParseCase{list_of(kOne, kOne), Devices{kOneList[0], kOneList[0]}},
        // One bad element, or a bad list, gives no list at all.
        ParseCase{list_of(R"({"hwid":"ab","time":5,"id":"i","name":"n"})"), kNone},
        ParseCase{list_of(R"(["ab",5,"i","n"])"), kNone},
        ParseCase{list_of(R"(["ab",5,"i","n","p","q"])"), kNone},
        ParseCase{list_of(R"({"hwid":"ab","time":1.5,"id":"i","name":"n","platform":"p"})"), kNone},
        ParseCase{list_of(R"({"hwid":"ab","time":"5","id":"i","name":"n","platform":"p"})"), kNone},
        ParseCase{
            list_of(
                R"({"hwid":"ab","time":9223372036854775808,"id":"i","name":"n","platform":"p"})"),
            kNone},
        ParseCase{list_of(R"({"hwid":[256],"time":5,"id":"i","name":"n","platform":"p"})"), kNone},
        ParseCase{list_of(R"({"hwid":null,"time":5,"id":"i","name":"n","platform":"p"})"), kNone},
        ParseCase{list_of(R"({"hwid":"ab","time":5,"id":7,"name":"n","platform":"p"})"), kNone},
        ParseCase{list_of(R"({"hwid":"ab","time":5,"id":"i","name":"n","platform":"p","id":"i"})"),
                  kNone},
        ParseCase{list_of(R"({"Hwid":"ab","time":5,"id":"i","name":"n","platform":"p"})"), kNone},
        ParseCase{list_of(kOne, R"({"hwid":"ab"})"), kNone}, ParseCase{list_of(kOne, "5"), kNone},
        ParseCase{list_of("null"), kNone}, ParseCase{list_of(R"("ab")"), kNone},
        ParseCase{list_of(kOne) + "x", kNone}, ParseCase{"[" + std::string(kOne) + ",]", kNone},
        ParseCase{kOne, kNone}, ParseCase{"", kNone}, ParseCase{"{}", kNone}));

// ---- The stored list, its cache and its operations.

class TrustedDevicesTest : public ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    ResetTrustedDevicesCacheForTesting();
    // The clock reads now_ at each call, so a test ages the list by changing that field.
    SetTrustedDevicesClockForTesting([this] { return now_; });
  }
  void TearDown() override {
    // The clock function holds a pointer to this fixture, so it has to go before the fixture is
    // destroyed.
    SetTrustedDevicesClockForTesting({});
    ResetTrustedDevicesCacheForTesting();
    ConfigStoreTest::TearDown();
  }

  static std::string sealed(const std::string& json) {
    return encrypt_unless_encrypted(json, kTrustedDevicesSealLimit, "trusted_devices");
  }
  // Sets the field behind the module's back, as a push or an earlier process would have.
  static void put_field(std::string text) {
    update_config2([&](Config2& c) {
      c.trusted_devices = std::move(text);
      return true;
    });
  }
  // The list the saved file holds, or none when its field does not open.
  static std::optional<std::string> saved_json() {
    const OpenedField opened = decrypt_if_encrypted(load_config2_file().trusted_devices);
    if (!opened.decrypted) return std::nullopt;
    return opened.text;
  }

  std::int64_t now_ = kNow;
};

TEST_F(TrustedDevicesTest, ReadingDropsAgedEntriesAndStoresTheRest) {
  const TrustedDevice old91 = device("a", kNow - 91 * kDay);
  // The limit is inclusive: an entry aged exactly kTrustedDeviceMaxAgeMs stays and one a
  // millisecond older goes. A time in the future does not count as aged.
  const TrustedDevice edge = device("b", kNow - kTrustedDeviceMaxAgeMs);
  const TrustedDevice past_edge = device("c", kNow - kTrustedDeviceMaxAgeMs - 1);
  const TrustedDevice recent = device("d", kNow - 10 * kDay);
  const TrustedDevice future = device("e", kNow + kDay);
  const std::string stored =
      sealed(trusted_devices_to_json({old91, edge, past_edge, recent, future}));
  put_field(stored);

  const Devices kept{edge, recent, future};
  EXPECT_EQ(trusted_devices_list(), kept);
  EXPECT_EQ(saved_json(), trusted_devices_to_json(kept));
  EXPECT_NE(config2_snapshot().trusted_devices, stored);

  // A cached list is not aged again; the next store ages it.
  now_ += 100 * kDay;
  // The youngest entry, `future`, is now 100 - 1 = 99 days old. That is beyond the 91 days already
  // found too old above, so ageing at this point would drop the whole list.
  EXPECT_EQ(trusted_devices_list(), kept);
  store_trusted_devices(trusted_devices_list());
  EXPECT_EQ(trusted_devices_list(), Devices{});
  EXPECT_EQ(saved_json(), "[]");
}

TEST_F(TrustedDevicesTest, ReadingWithNothingAgedWritesNothing) {
  put_field(sealed(trusted_devices_to_json({device("a", kNow)})));
  // A save puts a new file in place of the old one and so changes the inode; an unchanged number
  // shows that the read did not save.
  const ino_t before = testing::inode_of(config2_path());
  EXPECT_EQ(trusted_devices_list(), Devices{device("a", kNow)});
  EXPECT_EQ(testing::inode_of(config2_path()), before);
}

TEST_F(TrustedDevicesTest, StoreDropsAgedEntries) {
  store_trusted_devices({device("a", kNow - 91 * kDay), device("b", kNow)});
  EXPECT_EQ(trusted_devices_list(), Devices{device("b", kNow)});
  EXPECT_EQ(saved_json(), trusted_devices_to_json({device("b", kNow)}));
}

// The JSON text may take 1 MiB exactly; one byte more and nothing changes.
TEST_F(TrustedDevicesTest, SizeLimit) {
  const Devices small{device("s", kNow)};
  store_trusted_devices(small);
  const std::string before = load_config2_file().trusted_devices;

  TrustedDevice big = device("", kNow);
  big.name.clear();
  // The JSON size with an empty name is the fixed overhead. An `n` needs no escaping and adds one
  // byte, so padding by the difference lands exactly on the limit, and one more gives 1048576 + 1
  // = 1048577 bytes.
  const std::size_t frame = trusted_devices_to_json({big}).size();
  big.name.assign(kTrustedDevicesMaxJsonBytes - frame, 'n');
  ASSERT_EQ(trusted_devices_to_json({big}).size(), kTrustedDevicesMaxJsonBytes);
  TrustedDevice too_big = big;
  too_big.name.push_back('n');

  log::CaptureForTesting capture;
  store_trusted_devices({too_big});
  EXPECT_EQ(capture.count("Trusted devices too large: 1048577"), 1U);
  EXPECT_EQ(load_config2_file().trusted_devices, before);
  EXPECT_EQ(trusted_devices_list(), small);

  store_trusted_devices({big});
  EXPECT_FALSE(capture.contains("Trusted devices too large: 1048576"));
  EXPECT_EQ(trusted_devices_list(), Devices{big});
  EXPECT_EQ(saved_json(), trusted_devices_to_json({big}));
}

// A field that does not open reads as empty and is read again next time; one that opens
// but does not parse reads as empty and stays so until the next store.
TEST_F(TrustedDevicesTest, UnreadableFields) {
  const std::string good = sealed(trusted_devices_to_json({device("a", kNow)}));
  // Four ways to fail opening: no text, JSON that was not sealed, a `00` prefix before bytes that
  // do not decrypt, and a `00` prefix before characters outside base64.
  for (const std::string& unopened :
       {std::string(), trusted_devices_to_json({device("a", kNow)}),
        "00" + base64_encode(std::vector<std::uint8_t>(40, 7)), std::string("00!!")}) {
    SCOPED_TRACE(unopened);
    // The round before ended with the good list cached, which would answer before the bad field
    // was looked at.
    ResetTrustedDevicesCacheForTesting();
    put_field(unopened);
    EXPECT_EQ(trusted_devices_list(), Devices{});
    // There is no cache reset in between, so the good list appears only if the failed read cached
    // nothing.
    put_field(good);
    EXPECT_EQ(trusted_devices_list(), Devices{device("a", kNow)});
  }

  ResetTrustedDevicesCacheForTesting();
  // This field opens, but its device lacks four of the five members, so parsing refuses the list.
  put_field(sealed(R"([{"hwid":"a"}])"));
  EXPECT_EQ(trusted_devices_list(), Devices{});
  put_field(good);
  EXPECT_EQ(trusted_devices_list(), Devices{});  // cached empty
}

TEST_F(TrustedDevicesTest, ClearStoresTheSealedEmptyListAndCachesIt) {
  store_trusted_devices({device("a", kNow)});
  clear_trusted_devices();
  EXPECT_EQ(saved_json(), "[]");
  // A cleared list is the sealed text of "[]", not an empty field, so it still opens on the next
  // read.
  EXPECT_TRUE(looks_sealed(config2_snapshot().trusted_devices));
  EXPECT_EQ(trusted_devices_json(), "[]");

  // Saved again even when already clear; and the cache now answers.
  const ino_t before = testing::inode_of(config2_path());
  clear_trusted_devices();
  EXPECT_NE(testing::inode_of(config2_path()), before);
  // An empty list counts as a loaded cache, so device b, written past the cache, is not picked up.
  put_field(sealed(trusted_devices_to_json({device("b", kNow)})));
  EXPECT_EQ(trusted_devices_list(), Devices{});
}

TEST_F(TrustedDevicesTest, RemoveByHardwareId) {
  const TrustedDevice a = device("a", kNow, "1");
  const TrustedDevice ab = device("ab", kNow, "2");
  const TrustedDevice b = device("b", kNow, "3");
  const TrustedDevice a2 = device("a", kNow, "4");
  store_trusted_devices({a, ab, b, a2});

  // Ids are compared whole: `a` takes out both entries with that id but not `ab`, and `z`, which
  // matches nothing, is passed over.
  remove_trusted_devices_by_hwid({Bytes{'a'}, Bytes{'z'}});
  EXPECT_EQ(trusted_devices_list(), (Devices{ab, b}));
  EXPECT_EQ(saved_json(), trusted_devices_to_json({ab, b}));

  // No match: still stored and saved.
  const ino_t before = testing::inode_of(config2_path());
  remove_trusted_devices_by_hwid({Bytes{'a', 'b', 'c'}, Bytes{}});
  EXPECT_NE(testing::inode_of(config2_path()), before);
  EXPECT_EQ(trusted_devices_list(), (Devices{ab, b}));

  remove_trusted_devices_by_hwid({Bytes{'b'}, Bytes{'a', 'b'}});
  EXPECT_EQ(trusted_devices_json(), "[]");
}

// A push replaces the list behind a loaded cache; the removal that follows works on the
// pushed list, not on the cached one.
TEST_F(TrustedDevicesTest, RemovalAfterPushKeepsThePushedDevices) {
  const TrustedDevice old_a = device("a", kNow, "1");
  const TrustedDevice pushed_c = device("c", kNow, "3");
  const TrustedDevice pushed_d = device("d", kNow, "4");
  store_trusted_devices({old_a});
  ASSERT_EQ(trusted_devices_list(), Devices{old_a});

  Config2 pushed = config2_snapshot();
  pushed.trusted_devices = sealed(trusted_devices_to_json({pushed_c, pushed_d}));
  ASSERT_TRUE(replace_config2(pushed));

  // Working from the cached [a] would save [a] and lose the pushed devices. Opening the field
  // again gives [c, d], and taking out c leaves [d].
  remove_trusted_devices_by_hwid({Bytes{'c'}});
  EXPECT_EQ(trusted_devices_list(), Devices{pushed_d});
  EXPECT_EQ(saved_json(), trusted_devices_to_json({pushed_d}));
}

}  // namespace
}  // namespace trov_common::config
