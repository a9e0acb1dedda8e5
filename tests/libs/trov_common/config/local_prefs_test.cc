/*
 * Checks how local options are looked up and stored, and how their TOML file is read and written.
 * A lookup goes from the override map to the stored options and then to the default map, and a
 * store keeps an entry only where the two maps do not already settle the value. Whether a store
 * wrote is told by the file's inode, which changes when the file is replaced and is 0 while there
 * is none. The decoding tests need no file and work on TOML text directly.
 */
#include "libs/trov_common/src/config/local_prefs.h"

#include <gtest/gtest.h>

#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::ConfigStoreTest;
using testing::read_file;
using testing::write_file;

// The local prefs state is shared by the whole process. It is reset once the base has set up its
// store and again before the base tears it down, so no test starts with the prefs of another.
class LocalPrefsTest : public ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    ResetLocalPrefsForTesting();
  }
  void TearDown() override {
    ResetLocalPrefsForTesting();
    ConfigStoreTest::TearDown();
  }
  std::string path() const { return record_file_path(kLocalPrefsSuffix); }
};

// One store against the maps and what was stored before.
struct StoreCase {
  const char* label;
  OptionMap override_map, default_map, stored;
  const char* key;
  const char* value;
  OptionMap stored_after;
  bool written;
  const char* lookup;  // local_option_value(key) afterwards
};

class LocalOptionStoreTest : public LocalPrefsTest,
                             public ::testing::WithParamInterface<StoreCase> {};

TEST_P(LocalOptionStoreTest, StoresOnlyWhatTheMapsDoNotAlreadyGive) {
  const StoreCase& c = GetParam();
  for (const auto& [k, v] : c.override_map) override_local_options().set(k, v);
  for (const auto& [k, v] : c.default_map) default_local_options().set(k, v);
  // With nothing to store beforehand no file is made, so `before` is 0. The cases that expect no
  // write then also show that the store did not create a file.
  if (!c.stored.empty()) {
    LocalPrefs record;
    record.options = c.stored;
    save_local_prefs(record);
  }
  const ino_t before = testing::inode_of(path());
  store_local_option(c.key, c.value);
  // Read from the file rather than through the lookup, so an entry that changed in memory alone
  // would fail here.
  EXPECT_EQ(load_local_prefs_file().options, c.stored_after);
  EXPECT_EQ(testing::inode_of(path()) != before, c.written);
  EXPECT_EQ(local_option_value(c.key), c.lookup);
}

const OptionMap kNone;

// Storing "light" where that is the default drops the stored "dark", and the lookup falls through
// to "light". An overridden key loses its stored entry too: "red" is not kept, "dark" goes, and
// "blue" answers. For "lang" the value "default" is stored as an empty entry, which hides the
// default "fr" and reads as "". If the default is itself "default", the comparison with the
// default decides first, so the entry is removed and the lookup gives "default".
INSTANTIATE_TEST_SUITE_P(
    Rules, LocalOptionStoreTest,
    ::testing::Values(
        StoreCase{
            "new_value", kNone, kNone, kNone, "theme", "dark", {{"theme", "dark"}}, true, "dark"},
        StoreCase{"same_value_writes_nothing",
                  kNone,
                  kNone,
                  {{"theme", "dark"}},
                  "theme",
                  "dark",
                  {{"theme", "dark"}},
                  false,
                  "dark"},
        StoreCase{"empty_value_removes",
                  kNone,
                  kNone,
                  {{"theme", "dark"}, {"x", "1"}},
                  "theme",
                  "",
                  {{"x", "1"}},
                  true,
                  ""},
        StoreCase{"empty_value_for_absent_key_writes_nothing", kNone, kNone, kNone, "theme", "",
                  kNone, false, ""},
        StoreCase{"default_value_removes_the_entry",
                  kNone,
                  {{"theme", "light"}},
                  {{"theme", "dark"}},
                  "theme",
                  "light",
                  kNone,
                  true,
                  "light"},
        StoreCase{"overridden_key_is_never_stored",
                  {{"theme", "blue"}},
                  kNone,
                  {{"theme", "dark"}},
                  "theme",
                  "red",
                  kNone,
                  true,
                  "blue"},
        StoreCase{"lang_default_leaves_an_empty_entry",
                  kNone,
                  {{"lang", "fr"}},
                  kNone,
                  "lang",
                  "default",
                  {{"lang", ""}},
                  true,
                  ""},
        StoreCase{"lang_default_when_that_is_the_default",
                  kNone,
                  {{"lang", "default"}},
                  {{"lang", "de"}},
                  "lang",
                  "default",
                  kNone,
                  true,
                  "default"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(LocalPrefsTest, WithoutAFileLookupsUseTheMapsAndNothingIsCreated) {
  override_local_options().set("a", "over");
  default_local_options().set("a", "def");
  default_local_options().set("b", "def-b");
  EXPECT_EQ(local_option_value("a"), "over");
  EXPECT_EQ(local_option_value("b"), "def-b");
  EXPECT_EQ(local_option_value("c"), "");
  EXPECT_EQ(testing::inode_of(path()), 0u);
}

TEST_F(LocalPrefsTest, StoreKeepsEveryOtherFieldAsRead) {
  const std::string original =
      "remote_id = 'r1'\n"
      "kb_layout_type = 'ISO'\n"
      "size = [1, -2, 3, 2147483647]\n"
      "fav = ['x', 'y']\n"
      "unknown = 5\n"
      "\n[options]\nold = '1'\n"
      "\n[ui_flutter]\nwindow = 'big'\n";
  write_file(path(), original);
  // The store decodes the whole record, changes one option and encodes the record again, so each
  // field has to survive the round trip. 2147483647 is the largest 32-bit signed value.
  store_local_option("theme", "dark");
  const LocalPrefs stored = load_local_prefs_file();
  EXPECT_EQ(stored, (LocalPrefs{"r1",
                                "ISO",
                                {1, -2, 3, 2147483647},
                                {"x", "y"},
                                {{"old", "1"}, {"theme", "dark"}},
                                {{"window", "big"}}}));
  // A key without a field in LocalPrefs is lost on the rewrite, because the new text comes from
  // the record and not from the old text.
  EXPECT_EQ(read_file(path()).find("unknown"), std::string::npos);
}

// Pins the exact text. The plain keys must come before the table headers, since TOML assigns a key
// after a header to that table. Both headers are written even when their tables are empty.
TEST_F(LocalPrefsTest, FileFormWritesBothTableHeadersAndFavOnOneLine) {
  LocalPrefs record;
  record.fav = {"only"};
  auto text = encode_record<LocalPrefsFormat>(record);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "remote_id = ''\n"
            "kb_layout_type = ''\n"
            "size = [\n    0,\n    0,\n    0,\n    0,\n]\n"
            "fav = ['only']\n"
            "\n[options]\n"
            "\n[ui_flutter]\n");
}

struct ReadCase {
  const char* label;
  const char* toml;
  LocalPrefs expected;
};

class LocalPrefsReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LocalPrefsReadTest, EachFieldFallsBackOnItsOwn) {
  // A field of the wrong type or shape falls back silently; the capture must stay empty.
  log::CaptureForTesting capture;
  auto record = decode_record<LocalPrefsFormat>(GetParam().toml);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, GetParam().expected);
  EXPECT_TRUE(capture.messages().empty());
}

// Works on its own copy, so with_remote({}) is a default record whose remote_id shows that the
// good field survived.
LocalPrefs with_remote(LocalPrefs p) {
  p.remote_id = "r";
  return p;
}

// A list or table is taken whole or not at all: [1, 2, 3] is not padded to four numbers, 'a' is
// lost along with the 1 beside it, and a = 'x' goes with b = 2. 2147483648 is one more than a
// 32-bit signed integer holds.
INSTANTIATE_TEST_SUITE_P(
    Fields, LocalPrefsReadTest,
    ::testing::Values(
        ReadCase{"size_of_three", "remote_id = 'r'\nsize = [1, 2, 3]\n", with_remote({})},
        ReadCase{"size_out_of_range", "remote_id = 'r'\nsize = [1, 2, 3, 2147483648]\n",
                 with_remote({})},
        ReadCase{"fav_with_a_number", "remote_id = 'r'\nfav = ['a', 1]\n", with_remote({})},
        ReadCase{"options_with_a_number", "remote_id = 'r'\n[options]\na = 'x'\nb = 2\n",
                 with_remote({})},
        ReadCase{"text_field_holding_a_number", "remote_id = 'r'\nkb_layout_type = 3\n",
                 with_remote({})}),
    [](const auto& p) { return std::string(p.param.label); });

// TOML forbids a repeated key, so the text does not parse and the whole record falls back, unlike
// a single bad field.
TEST_F(LocalPrefsTest, InvalidFileGivesDefaultsAndTheNextStoreWritesThem) {
  write_file(path(), "remote_id = 'r'\nremote_id = 'again'\n");
  log::CaptureForTesting capture;
  EXPECT_EQ(local_option_value("theme"), "");
  EXPECT_EQ(capture.count("Failed to load config '" + path() + "': Bad TOML data"), 1u);
  store_local_option("theme", "dark");
  // remote_id stays at its default here: the store started from the default record and replaced
  // the unreadable file, so 'r' is gone.
  LocalPrefs expected;
  expected.options = {{"theme", "dark"}};
  EXPECT_EQ(load_local_prefs_file(), expected);
}

}  // namespace
}  // namespace trov_common::config
