#include "libs/trov_common/src/tls/tls_cache.h"

#include <gtest/gtest.h>

#include <ostream>

#include "libs/trov_common/src/config/options.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::tls {
namespace {

struct KeyCase {
  const char* url;
  const char* key;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.url; }

class TlsCacheKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TlsCacheKeyTest, KeyFromTextAlone) {
  EXPECT_EQ(tls_cache_key(GetParam().url), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, TlsCacheKeyTest,
    ::testing::Values(KeyCase{"https://user:pw@Host.Example:8443/path?q=1", "Host.Example:8443"},
                      KeyCase{"wss://host.example:8443/ws", "host.example:8443"},
                      KeyCase{"https://host.example/api", "host.example"},
                      KeyCase{"https://host.example:443/api", "host.example:443"},
                      KeyCase{"host.example:21118/some/path", "host.example:21118"},
                      KeyCase{"host.example", "host.example"},
                      KeyCase{"https://host.example?x=1", "host.example"},
                      // The last "@" counts, even one in the path or query.
                      KeyCase{"https://a@b.example/p?mail=c@d.example", "d.example"},
                      // Only the first "://" is cut.
                      KeyCase{"https://x.example/redirect=https://y.example", "x.example"},
                      KeyCase{"", ""}, KeyCase{"https://", ""}));

class TlsCacheTest : public config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    clear_tls_caches();
  }
  void TearDown() override {
    clear_tls_caches();
    ConfigStoreTest::TearDown();
  }
  static void set_fallback(const char* value) {
    config::override_options().set("allow-insecure-tls-fallback", value);
  }
};

TEST_F(TlsCacheTest, SchemesSharingHostAndPortShareTheChoice) {
  set_fallback("Y");
  remember_tls_choice("wss://relay.example:443/ws", TlsType::BuiltinTls, true);
  EXPECT_EQ(cached_tls_type("https://relay.example:443/api"), TlsType::BuiltinTls);
  EXPECT_EQ(cached_accept_invalid("https://relay.example:443/api"), true);
  // The port written out makes another key.
  EXPECT_EQ(cached_tls_type("https://relay.example/api"), std::nullopt);
  EXPECT_EQ(cached_accept_invalid("https://relay.example/api"), std::nullopt);
  EXPECT_EQ(cached_tls_type("https://RELAY.example:443/api"), std::nullopt);
}

TEST_F(TlsCacheTest, ALaterReportReplacesTheEntry) {
  set_fallback("Y");
  remember_tls_choice("https://h.example", TlsType::BuiltinTls, true);
  remember_tls_choice("https://h.example/other", TlsType::NativeTls, false);
  EXPECT_EQ(cached_tls_type("https://h.example"), TlsType::NativeTls);
  EXPECT_EQ(cached_accept_invalid("https://h.example"), false);
}

struct PlainCase {
  const char* url;
  bool plain;
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.url; }

class TlsPlainUrlTest : public TlsCacheTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(TlsPlainUrlTest, PlainUrlsAreNeverStored) {
  set_fallback("Y");
  const char* url = GetParam().url;
  remember_tls_choice(url, TlsType::NativeTls, true);
  if (GetParam().plain) {
    EXPECT_EQ(cached_tls_type(url), TlsType::Plain);
    EXPECT_EQ(cached_accept_invalid(url), false);
    // Nothing landed under the host key either.
    EXPECT_EQ(cached_tls_type(std::string("https://") + tls_cache_key(url)), std::nullopt);
  } else {
    EXPECT_EQ(cached_tls_type(url), TlsType::NativeTls);
    EXPECT_EQ(cached_accept_invalid(url), true);
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, TlsPlainUrlTest,
                         ::testing::Values(PlainCase{"http://h.example:80/x", true},
                                           PlainCase{"ws://h.example:21118", true},
                                           PlainCase{"HTTP://h.example:80/x", false},
                                           PlainCase{"WS://h.example:21118", false},
                                           PlainCase{"https://h.example", false},
                                           PlainCase{"h.example:80", false}));

TEST_F(TlsCacheTest, FlagAnswersFalseUnlessTheOptionIsExactlyY) {
  remember_tls_choice("https://h.example", TlsType::BuiltinTls, true);
  for (const char* off : {"", "y", "Yes", "N", " Y"}) {
    set_fallback(off);
    EXPECT_EQ(cached_accept_invalid("https://h.example"), false) << '"' << off << '"';
  }
  // The remembered value stayed in place while the option was off.
  set_fallback("Y");
  EXPECT_EQ(cached_accept_invalid("https://h.example"), true);
}

TEST_F(TlsCacheTest, ClearingEmptiesBothMaps) {
  set_fallback("Y");
  remember_tls_choice("https://a.example", TlsType::NativeTls, false);
  remember_tls_choice("wss://b.example:1", TlsType::BuiltinTls, true);
  clear_tls_caches();
  for (const char* url : {"https://a.example", "wss://b.example:1"}) {
    EXPECT_EQ(cached_tls_type(url), std::nullopt) << url;
    EXPECT_EQ(cached_accept_invalid(url), std::nullopt) << url;
  }
  set_fallback("N");
  EXPECT_EQ(cached_accept_invalid("https://a.example"), false);
}

}  // namespace
}  // namespace trov_common::tls
