/*
 * Checks, by table, how a "host:port" address is turned into a WebSocket URL and how the text is
 * split and classified on the way. The rewriting rows set three options and compare the returned
 * URL; an address that cannot be rewritten is expected back unchanged. Separate tests cover the
 * host and port splitter and the IPv4 pattern, whose answers explain many of the rewriting rows.
 */
#include "libs/trov_common/src/websocket/websocket_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "libs/trov_common/src/config/options.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::websocket {
namespace {

// The defaults give a row with only three values WebSocket switched on, no API server and no
// custom rendezvous server.
struct RewriteCase {
  const char* name;
  std::string address;
  std::string expected;
  std::string allow = "Y";
  std::string api_server = "";
  std::string rendezvous = "";  // custom rendezvous server; empty: the default port applies
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

// Builds on the config store fixture because the test changes global option overrides.
class WebSocketUrlTest : public config::testing::ConfigStoreTest,
                         public ::testing::WithParamInterface<RewriteCase> {};

// Sets all three options in each row, defaults included, so no value from an earlier row can leak
// into this one.
TEST_P(WebSocketUrlTest, Rewrites) {
  const RewriteCase& c = GetParam();
  config::override_options().set("allow-websocket", c.allow);
  config::override_options().set("api-server", c.api_server);
  config::override_options().set("custom-rendezvous-server", c.rendezvous);
  EXPECT_EQ(websocket_url_for(c.address), c.expected);
}

const std::string kHttps = "https://api.example";

// IP hosts keep a port, shifted by 2: 21116 gives 21118 and 21117 gives 21119. The port just below
// the rendezvous port counts as the rendezvous port, so 21115 also gives 21118. Names lose the
// port and get a path instead, "/ws/id" for those two ports and "/ws/relay" for others. A custom
// rendezvous port moves the boundary: with 30000, port 21116 on a name leads to "/ws/relay". A "+"
// in the port still parses as a number but breaks the IPv4 pattern, so such an address is treated
// as a name.
INSTANTIATE_TEST_SUITE_P(
    Table, WebSocketUrlTest,
    ::testing::Values(
        RewriteCase{"Ipv4OnRendezvousPort", "1.2.3.4:21116", "ws://1.2.3.4:21118"},
        RewriteCase{"Ipv4BelowRendezvousPort", "1.2.3.4:21115", "ws://1.2.3.4:21118"},
        RewriteCase{"Ipv4AboveRendezvousPort", "1.2.3.4:21117", "ws://1.2.3.4:21119"},
        RewriteCase{"Ipv4IgnoresHttpsApi", "1.2.3.4:21116", "ws://1.2.3.4:21118", "Y", kHttps},
        RewriteCase{"BracketedIpv6", "[fe80::1]:21116", "ws://[fe80::1]:21118"},
        RewriteCase{"NameOverHttps", "rs.example:21116", "wss://rs.example/ws/id", "Y", kHttps},
        RewriteCase{"NameRelayPlain", "rs.example:21117", "ws://rs.example/ws/relay"},
        RewriteCase{"NameBelowRendezvousPort", "rs.example:21115", "ws://rs.example/ws/id"},
        RewriteCase{"BareIpv6", "fe80::1", "fe80::1"},
        RewriteCase{"Ipv4WithoutPort", "1.2.3.4", "1.2.3.4"},
        RewriteCase{"LoopbackV6NeedsAGroupFirst", "[::1]:21116", "[::1]:21116"},
        RewriteCase{"LowerCaseY", "1.2.3.4:21116", "1.2.3.4:21116", "y"},
        RewriteCase{"Yes", "1.2.3.4:21116", "1.2.3.4:21116", "Yes"},
        RewriteCase{"Off", "1.2.3.4:21116", "1.2.3.4:21116", ""}, RewriteCase{"Empty", "", ""},
        RewriteCase{"WsUntouched", "ws://x:1/ws/id", "ws://x:1/ws/id"},
        RewriteCase{"WssUntouched", "wss://x/ws/relay", "wss://x/ws/relay"},
        RewriteCase{"PlusPortOnName", "rs.example:+21116", "ws://rs.example/ws/id"},
        RewriteCase{"PlusPortMakesIpv4AName", "1.2.3.4:+21116", "wss://1.2.3.4/ws/id", "Y", kHttps},
        RewriteCase{"PortZero", "1.2.3.4:0", "1.2.3.4:0"},
        RewriteCase{"NegativePort", "1.2.3.4:-5", "1.2.3.4:-5"},
        RewriteCase{"WordPort", "1.2.3.4:abc", "1.2.3.4:abc"},
        RewriteCase{"PortBeyond32Bits", "1.2.3.4:2147483648", "1.2.3.4:2147483648"},
        RewriteCase{"NoUpperBound", "1.2.3.4:70000", "ws://1.2.3.4:70002"},
        // The largest port is shifted without wrapping; the dial then fails at once.
        RewriteCase{"LargestPort", "1.2.3.4:2147483647", "ws://1.2.3.4:2147483649"},
        RewriteCase{"OctetOver255IsAName", "999.1.1.1:21116", "ws://999.1.1.1/ws/id"},
        RewriteCase{"LeadingZeroOctets", "001.02.3.4:21117", "ws://001.02.3.4:21119"},
        RewriteCase{"FourDigitOctetIsAName", "1.2.3.0004:21117", "ws://1.2.3.0004/ws/relay"},
        RewriteCase{"EmptyHost", ":21116", "ws:///ws/id"},
        RewriteCase{"TwoColons", "a:1:2", "a:1:2"},
        RewriteCase{"UpperCaseHttps", "rs.example:21116", "ws://rs.example/ws/id", "Y",
                    "HTTPS://api.example"},
        RewriteCase{"PlainHttp", "rs.example:21116", "ws://rs.example/ws/id", "Y",
                    "http://api.example"},
        RewriteCase{"CustomRendezvousPort", "1.2.3.4:30000", "ws://1.2.3.4:30002", "Y", "",
                    "rs.example:30000"},
        RewriteCase{"CustomRendezvousPortBelow", "rs.example:29999", "ws://rs.example/ws/id", "Y",
                    "", "rs.example:30000"},
        RewriteCase{"DefaultPortIsRelayUnderCustom", "1.2.3.4:21116", "ws://1.2.3.4:21118", "Y", "",
                    "rs.example:30000"},
        RewriteCase{"DefaultPortPathUnderCustom", "rs.example:21116", "ws://rs.example/ws/relay",
                    "Y", "", "rs.example:30000"}),
    [](const auto& row) { return std::string(row.param.name); });

// An expected nullopt means the text is refused; otherwise the pair holds the host as written and
// a port that fits 32 signed bits.
struct SplitCase {
  const char* text;
  std::optional<std::pair<std::string, std::int32_t>> expected;
};

// Prints the input text, so a failure shows which string was split.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.text; }

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, Splits) {
  EXPECT_EQ(split_host_port(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitHostPortTest,
    ::testing::Values(SplitCase{"[fe80::1]:7", std::pair{std::string("[fe80::1]"), 7}},
                      SplitCase{"fe80::1", std::nullopt}, SplitCase{"[fe80::1]:0", std::nullopt},
                      SplitCase{"host:-0", std::nullopt}, SplitCase{"host:+-1", std::nullopt},
                      SplitCase{"host:", std::nullopt}, SplitCase{"host", std::nullopt},
                      SplitCase{":1", std::pair{std::string(), 1}},
                      SplitCase{"h:-2147483648", std::nullopt},
                      SplitCase{"h:+2147483647", std::pair{std::string("h"), 2147483647}}));

// The two 100000-character inputs would exhaust the stack of a matcher that recurses once per
// character, so they guard the way the pattern is matched as well as its answer.
TEST(Ipv4Pattern, LongTextsAreRefusedWithoutRecursion) {
  EXPECT_FALSE(matches_ipv4_pattern(std::string(100000, '1')));
  EXPECT_TRUE(matches_ipv4_pattern("1.2.3.4:" + std::string(100000, '9')));
  // A colon must be followed by at least one digit.
  EXPECT_FALSE(matches_ipv4_pattern("1.2.3.4:"));
  EXPECT_FALSE(matches_ipv4_pattern("1.2.3"));
  EXPECT_FALSE(matches_ipv4_pattern("1.2.3.4."));
}

}  // namespace
}  // namespace trov_common::websocket
