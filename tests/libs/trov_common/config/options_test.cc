/*
 * Tests the layered options and the proxy settings, which share the Config2 record but not its
 * fields: options live in `options`, the proxy in `socks`. Both are resolved as override, then
 * stored, then default, and a store is meant to leave the file alone when it would change nothing.
 * The override and default maps are filled first, since the store functions consult them to decide
 * what to keep. Results are checked through the lookup, the in-memory snapshot and the file.
 */
#include "libs/trov_common/src/config/options.h"

#include <gtest/gtest.h>

#include "libs/trov_common/src/config/proxy.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::ConfigStoreTest;
using testing::inode_of;

class OptionsTest : public ConfigStoreTest {
 protected:
  // Whether `action` rewrote the Config2 file.
  bool writes(const std::function<void()>& action) {
    // Relies on a write replacing the file, which gives it a new inode. The first write counts as
    // well, as the inode goes from 0 to a real one.
    const ino_t before = inode_of(config2_path());
    action();
    return inode_of(config2_path()) != before;
  }
  OptionMap stored() { return config2_snapshot().options; }
};

TEST_F(OptionsTest, LookupGoesOverrideThenStoredThenDefault) {
  override_options().set("pinned", "o");
  default_options().set("pinned", "d");
  default_options().set("defaulted", "d");
  default_options().set("hidden", "d");
  OptionMap stored_layer = {{"pinned", "s"}, {"hidden", ""}, {"only-stored", "s"}};
  // The lambda is called on the spot, and the record it returns becomes the new Config2.
  replace_config2([&] {
    Config2 c;
    c.options = stored_layer;
    return c;
  }());
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"pinned", "o"}, {"defaulted", "d"}, {"hidden", ""}, {"only-stored", "s"}, {"absent", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(option_value(c.key), c.value) << c.key;
  // The layered lookup tells a missing key (no value) from an entry stored as empty (""), while
  // option_value() gives "" for both. "hidden" is such an entry: it stops the search before the
  // default "d".
  EXPECT_FALSE(
      layered_option_lookup(override_options(), stored_layer, default_options(), "absent"));
  EXPECT_EQ(layered_option_lookup(override_options(), stored_layer, default_options(), "hidden"),
            "");
  EXPECT_EQ(merged_options(),
            (OptionMap{{"pinned", "o"}, {"defaulted", "d"}, {"hidden", ""}, {"only-stored", "s"}}));
}

// An override blocks its key whatever the value, even "o" itself or "". A default blocks just the
// equal value: "d" is refused for "defaulted", while "x" and "" pass.
TEST_F(OptionsTest, Storability) {
  override_options().set("pinned", "o");
  default_options().set("defaulted", "d");
  struct Case {
    const char* key;
    const char* value;
    bool storable;
  } cases[] = {
      {"pinned", "o", false},    {"pinned", "x", false},   {"pinned", "", false},
      {"defaulted", "d", false}, {"defaulted", "x", true}, {"defaulted", "", true},
      {"free", "x", true},       {"free", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(option_is_storable(override_options(), c.key, default_options(), c.value), c.storable)
        << c.key << "=" << c.value;
  }
}

TEST_F(OptionsTest, StoreOptionWritesOnlyWhenTheStoredLayerChanges) {
  override_options().set("pinned", "o");
  default_options().set("defaulted", "d");
  // The steps build on one another, so their order matters. Clearing "free" first finds nothing to
  // remove and writes nothing. Later "defaulted" is stored as "z"; storing "d" then removes that
  // entry instead of keeping a copy of the default, and a second "d" has nothing left to do. The
  // pinned store changes nothing because no entry of that key exists.
  struct Step {
    const char* key;
    const char* value;
    bool writes;
    OptionMap after;
  } steps[] = {
      {"free", "", false, {}},
      {"free", "x", true, {{"free", "x"}}},
      {"free", "x", false, {{"free", "x"}}},
      {"free", "y", true, {{"free", "y"}}},
      {"defaulted", "z", true, {{"defaulted", "z"}, {"free", "y"}}},
      {"defaulted", "d", true, {{"free", "y"}}},  // the default shows through again
      {"defaulted", "d", false, {{"free", "y"}}},
      {"pinned", "p", false, {{"free", "y"}}},
      {"free", "", true, {}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(writes([&] { store_option(s.key, s.value); }), s.writes) << s.key << "=" << s.value;
    EXPECT_EQ(stored(), s.after) << s.key << "=" << s.value;
    EXPECT_EQ(load_config2_file().options, s.after);
  }
}

// The entry is stored before the key is pinned. The store drops "new" and also takes "old" away,
// so the old value cannot show up again once the override is gone.
TEST_F(OptionsTest, StoreOptionRemovesAStoredEntryOfAPinnedKey) {
  replace_config2([] {
    Config2 c;
    c.options = {{"pinned", "old"}};
    return c;
  }());
  override_options().set("pinned", "o");
  EXPECT_TRUE(writes([] { store_option("pinned", "new"); }));
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(option_value("pinned"), "o");
}

// Filters a whole map by the same rules, but "" is kept as an entry here, where store_option()
// would remove the key. Of the four given, "pinned" and "defaulted" drop out, leaving "lang" and
// "free".
TEST_F(OptionsTest, ReplaceStoredOptionsFiltersAndKeepsEmptyValues) {
  override_options().set("pinned", "o");
  default_options().set("defaulted", "d");
  default_options().set("lang", "fr");
  const OptionMap given = {{"pinned", "x"}, {"defaulted", "d"}, {"lang", ""}, {"free", "v"}};
  EXPECT_TRUE(writes([&] { replace_stored_options(given); }));
  EXPECT_EQ(stored(), (OptionMap{{"lang", ""}, {"free", "v"}}));
  EXPECT_EQ(option_value("lang"), "");  // the empty entry hides the default
  // The comparison is made after filtering, so both the unfiltered map and its filtered form count
  // as equal to what is stored.
  EXPECT_FALSE(writes([&] { replace_stored_options(given); }));
  EXPECT_FALSE(writes([&] { replace_stored_options({{"lang", ""}, {"free", "v"}}); }));
  EXPECT_TRUE(writes([&] { replace_stored_options({}); }));
  EXPECT_TRUE(stored().empty());
}

TEST_F(OptionsTest, OptionEqualsDefault) {
  default_options().set("k", "v");
  EXPECT_TRUE(option_equals_default("k", "v"));
  EXPECT_FALSE(option_equals_default("k", "V"));
  // A key without a default does not equal "", although a lookup of it would give "".
  EXPECT_FALSE(option_equals_default("other", ""));
}

// Proxy settings: override, then stored, then default.

const Socks5Server kPinned{"pinned:1", "", ""};
const Socks5Server kStored{"stored:1", "su", "sp"};
const Socks5Server kDefault{"default:1", "du", "dp"};

// Without credentials the two keys are absent from the map, which is not the same as holding "".
void set_default_proxy(bool with_credentials = true) {
  default_options().set("proxy-url", kDefault.proxy);
  if (with_credentials) {
    default_options().set("proxy-username", kDefault.username);
    default_options().set("proxy-password", kDefault.password);
  }
}

// The presence of "proxy-url" decides, not its value: an empty URL still gives a server, whereas a
// username alone gives none. Missing credentials become "".
TEST(SocksProxyFromMap, NeedsTheUrlKey) {
  EXPECT_EQ(socks_proxy_from_map({}), std::nullopt);
  EXPECT_EQ(socks_proxy_from_map({{"proxy-username", "u"}}), std::nullopt);
  EXPECT_EQ(socks_proxy_from_map({{"proxy-url", ""}}), (Socks5Server{"", "", ""}));
  EXPECT_EQ(socks_proxy_from_map({{"proxy-url", "h"}, {"proxy-password", "p"}}),
            (Socks5Server{"h", "", "p"}));
}

TEST_F(OptionsTest, EffectiveProxyLayers) {
  EXPECT_EQ(socks_proxy_settings(), std::nullopt);
  set_default_proxy();
  EXPECT_EQ(socks_proxy_settings(), kDefault);
  store_socks_proxy(kStored);
  EXPECT_EQ(socks_proxy_settings(), kStored);
  // The stored option layer never carries the proxy.
  store_option("proxy-url", "from-options:1");
  EXPECT_EQ(socks_proxy_settings(), kStored);
  // An override that is present but empty still wins, so it hides the stored proxy and leaves a
  // server with no address.
  override_options().set("proxy-url", "");
  EXPECT_EQ(socks_proxy_settings(), (Socks5Server{"", "", ""}));
}

// The default is skipped while nothing is stored, since the lookup gives it anyway. Over a stored
// proxy it is written out as its own entry, unlike an option, whose entry would be removed. Only
// the clear in the last step empties `socks` and lets the default show through.
TEST_F(OptionsTest, StoreSocksProxyRules) {
  struct Step {
    const char* what;
    std::optional<Socks5Server> proxy;
    bool writes;
    std::optional<Socks5Server> stored;
  } steps[] = {
      {"clear with nothing stored", std::nullopt, false, std::nullopt},
      {"the default while nothing is stored", kDefault, false, std::nullopt},
      {"a new proxy", kStored, true, kStored},
      {"the same again", kStored, false, kStored},
      {"the default replaces a stored one", kDefault, true, kDefault},
      {"clear", std::nullopt, true, std::nullopt},
  };
  set_default_proxy();
  for (const Step& s : steps) {
    EXPECT_EQ(writes([&] { store_socks_proxy(s.proxy); }), s.writes) << s.what;
    EXPECT_EQ(config2_snapshot().socks, s.stored) << s.what;
  }
  EXPECT_EQ(socks_proxy_settings(), kDefault);
  EXPECT_FALSE(load_config2_file().socks);
}

// The stored proxy reads the same as the default, a URL with empty credentials, yet it is written:
// a default lacking the username and password keys is not treated as equal.
TEST_F(OptionsTest, DefaultWithoutAllThreeKeysNeverMatches) {
  set_default_proxy(false);
  EXPECT_TRUE(writes([] { store_socks_proxy(Socks5Server{kDefault.proxy, "", ""}); }));
  EXPECT_EQ(config2_snapshot().socks, (Socks5Server{kDefault.proxy, "", ""}));
}

TEST_F(OptionsTest, PinnedProxyBlocksEveryStore) {
  // The URL alone pins the proxy; its credentials come out empty, as in kPinned.
  override_options().set("proxy-url", kPinned.proxy);
  EXPECT_FALSE(writes([] { store_socks_proxy(kStored); }));
  EXPECT_FALSE(config2_snapshot().socks);
  EXPECT_EQ(socks_proxy_settings(), kPinned);
}

}  // namespace
}  // namespace trov_common::config
