/*
 * Table tests for the helpers that derive the API address, recognise its host, render URLs and
 * errors for the log and build the tunnel's header list. The address and host tests depend on the
 * option store, so they use its fixture; the others pass text in and compare text out. The host
 * check reads the options through a snapshot kept for the whole process, so its tests store the
 * option first, then reset the snapshot, then call.
 */
#include "src/common/api_request/api_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"
#include "src/ui_interface/options_snapshot.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace corvend_remote::common {
namespace {

namespace config = trov_common::config;

struct BaseUrlCase {
  const char* name;
  std::string api_server;
  std::string rendezvous_server;
  // Built-in options to set before the address is derived.
  std::vector<std::pair<std::string, std::string>> builtin;
  std::string expected;
  // Makes a failing row print its name instead of the raw bytes of the struct.
  friend void PrintTo(const BaseUrlCase& c, std::ostream* os) { *os << c.name; }
};

class BaseUrlTest : public config::testing::ConfigStoreTest,
                    public testing::WithParamInterface<BaseUrlCase> {};

TEST_P(BaseUrlTest, DerivesFromTheOptions) {
  for (const auto& [key, value] : GetParam().builtin) config::builtin_options().set(key, value);
  EXPECT_EQ(derive_api_base_url(GetParam().api_server, GetParam().rendezvous_server),
            GetParam().expected);
}

// Taken from the configuration library, so the tables below follow when its value changes.
const std::string kUpstreamApi(config::builtin_upstream_api_server());

// An API server, if given, wins over the rendezvous server. One trailing slash is cut, and with
// https the text ":21114" is removed unless the option allows it. From a rendezvous server the
// port is its own less two, so 9000 gives 8998 and 21116 gives 21114; without a port it is 21114.
// With neither server the upstream address is used, and disabled registration gives an empty
// address whatever is configured.
INSTANTIATE_TEST_SUITE_P(
    Table, BaseUrlTest,
    testing::Values(
        BaseUrlCase{"HttpsWithApiPortAndSlash", "https://api.example.net:21114/", "", {},
                    "https://api.example.net"},
        BaseUrlCase{"HttpsApiPortAllowed", "https://api.example.net:21114/", "",
                    {{"allow-https-21114", "Y"}}, "https://api.example.net:21114"},
        BaseUrlCase{"HttpKeepsApiPort", "http://api.example.net:21114/", "", {},
                    "http://api.example.net:21114"},
        BaseUrlCase{"OnlyOneSlashRemoved", "http://a.example.net//", "", {},
                    "http://a.example.net/"},
        // Every ":21114" goes, not only the port.
        BaseUrlCase{"EveryApiPortTextRemoved", "https://h:21114.example.net:21114", "", {},
                    "https://h.example.net"},
        BaseUrlCase{"ApiServerWins", "http://api.example.net", "rs.example.net", {},
                    "http://api.example.net"},
        BaseUrlCase{"RendezvousWithPort", "", "rs.example.net:21116", {},
                    "http://rs.example.net:21114"},
        BaseUrlCase{"RendezvousWithoutPort", "", "rs.example.net", {},
                    "http://rs.example.net:21114"},
        BaseUrlCase{"RendezvousOtherPort", "", "rs.example.net:9000", {},
                    "http://rs.example.net:8998"},
        BaseUrlCase{"NothingConfigured", "", "", {}, kUpstreamApi},
        BaseUrlCase{"RegistrationDisabled", "https://api.example.net", "rs.example.net",
                    {{"register-device", "N"}}, ""}),
    [](const testing::TestParamInfo<BaseUrlCase>& row) { return std::string(row.param.name); });

// One configured API server, one URL and whether their hosts count as the same.
struct OwnHostCase {
  const char* name;
  std::string api_server;
  std::string url;
  bool expected;
  friend void PrintTo(const OwnHostCase& c, std::ostream* os) { *os << c.name; }
};

class OwnHostTest : public config::testing::ConfigStoreTest,
                    public testing::WithParamInterface<OwnHostCase> {
 protected:
  // The snapshot outlives the test, so it is dropped here; otherwise a later test could see this
  // row's server.
  void TearDown() override {
    ui_interface::ResetOptionsSnapshotForTesting();
    ConfigStoreTest::TearDown();
  }
};

TEST_P(OwnHostTest, ComparesHostsOnly) {
  config::store_option("api-server", GetParam().api_server);
  // Must follow the store: a snapshot taken earlier would still hold the previous server.
  ui_interface::ResetOptionsSnapshotForTesting();
  EXPECT_EQ(is_own_api_host(GetParam().url), GetParam().expected);
}

// Letter case, scheme and port do not matter, also for an IPv6 address in brackets. The parent
// domain example.net is not the same host as api.example.net. The upstream server does not count
// as our own even when it is the configured one, and a URL without a scheme matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, OwnHostTest,
    testing::Values(
        OwnHostCase{"SameHostOtherSchemeAndPort", "https://API.example.net",
                    "http://api.example.net:8080/api/x", true},
        OwnHostCase{"OtherHost", "https://api.example.net", "https://example.net/api/x", false},
        OwnHostCase{"Ipv6Host", "http://[fe80::1]:21114", "http://[FE80::1]/api", true},
        OwnHostCase{"UrlDoesNotParse", "https://api.example.net", "api.example.net/x", false},
        OwnHostCase{"UpstreamIsNeverOurs", kUpstreamApi, kUpstreamApi + "/api/x", false},
        OwnHostCase{"NoApiServerAtAll", "", kUpstreamApi + "/api/x", false}),
    [](const testing::TestParamInfo<OwnHostCase>& row) { return std::string(row.param.name); });

// Uses the fixture without a table row, so GetParam must not be called here.
TEST_F(OwnHostTest, SnapshotIsTakenOnceSoLaterChangesWaitForANewProcess) {
  config::store_option("api-server", "https://api.example.net");
  ui_interface::ResetOptionsSnapshotForTesting();
  // This first call takes the snapshot, which is why the store that follows has no effect on the
  // next two checks.
  EXPECT_TRUE(is_own_api_host("https://api.example.net/api/x"));
  config::store_option("api-server", "https://other.example.net");
  EXPECT_TRUE(is_own_api_host("https://api.example.net/api/x"));
  EXPECT_FALSE(is_own_api_host("https://other.example.net/api/x"));
}

struct TextCase {
  std::string input;
  std::string expected;
  // The quotes keep the row with the empty input visible in the test output.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }
};

class OriginForLogTest : public testing::TestWithParam<TextCase> {};

TEST_P(OriginForLogTest, NamesSchemeHostPortAndPath) {
  EXPECT_EQ(url_origin_for_log(GetParam().input), GetParam().expected);
}

// Query and fragment are cut, so the token in the first row stays out of the log. The host is put
// in lower case, the default port 443 is dropped and a missing path becomes "/". Text that does
// not parse and a file URL both give the placeholder.
INSTANTIATE_TEST_SUITE_P(
    Table, OriginForLogTest,
    testing::Values(TextCase{"https://api.example.net:8443/api/x?token=1#f",
                             "https://api.example.net:8443/api/x"},
                    TextCase{"https://API.example.net:443/api/x", "https://api.example.net/api/x"},
                    TextCase{"http://example.net", "http://example.net/"},
                    TextCase{"http://[::1]:21114/api/heartbeat", "http://[::1]:21114/api/heartbeat"},
                    TextCase{"not a url", "<invalid-url>"}, TextCase{"", "<invalid-url>"},
                    TextCase{"file:///etc/passwd", "<invalid-url>"}));

class RenderingTest : public testing::TestWithParam<TextCase> {};

TEST_P(RenderingTest, QuotesAndEscapesTheError) {
  EXPECT_EQ(describe_http_error(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderingTest,
    testing::Values(TextCase{"refused", "Err(\"refused\")"},
                    TextCase{"say \"no\" \\ now", "Err(\"say \\\"no\\\" \\\\ now\")"},
                    TextCase{"a\nb\rc\td", "Err(\"a\\nb\\rc\\td\")"},
                    TextCase{std::string("nul\0", 4), "Err(\"nul\\0\")"},
                    TextCase{"esc\x1b", "Err(\"esc\\u{1b}\")"}));

// A status is a number and is rendered without quotes, unlike an error.
TEST(RenderingTest, StatusAsOk) { EXPECT_EQ(describe_http_status(503), "Ok(503)"); }

struct HeaderCase {
  const char* name;
  std::string extra;
  std::vector<std::pair<std::string, std::string>> expected;
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class TunnelHeadersTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(TunnelHeadersTest, BuildsTheList) {
  std::vector<std::pair<std::string, std::string>> got;
  // Copied into pairs, which can be compared with the expected list and printed on a mismatch.
  for (const auto& h : tunnel_request_headers(GetParam().extra)) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, GetParam().expected);
}

// The header put first when the caller names no content type.
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

// The first ": " splits name from value, so "X-A: b: c" keeps "b: c" as its value, and "X-A:b",
// without the space, adds nothing. Content-Type is recognised in any letter case and keeps the
// caller's spelling. An empty name is passed on as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, TunnelHeadersTest,
    testing::Values(
        HeaderCase{"None", "", {kJson}},
        HeaderCase{"Extra", "Authorization: Bearer x", {kJson, {"Authorization", "Bearer x"}}},
        HeaderCase{"ValueKeepsSeparators", "X-A: b: c", {kJson, {"X-A", "b: c"}}},
        HeaderCase{"ContentTypeAlone", "content-TYPE: text/plain", {{"content-TYPE", "text/plain"}}},
        HeaderCase{"NoSeparatorIgnored", "X-A:b", {kJson}},
        HeaderCase{"EmptyName", ": v", {kJson, {"", "v"}}}),
    [](const testing::TestParamInfo<HeaderCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace corvend_remote::common
