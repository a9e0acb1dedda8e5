/*
 * Checks two text rules for server addresses with one table each: adding a default port where none
 * is given, and telling whether a host belongs to one particular domain. The rows are plain inputs
 * with their expected results and need no network; the second table builds most of its texts from
 * the configured names.
 */
#include "src/common/server_address/server_address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "libs/trov_common/src/config/servers.h"

namespace corvend_remote::common {
namespace {

// Keeps plain pointers, which is enough because the rows are string literals.
struct PortCase {
  const char* host;
  std::uint16_t port;
  const char* expected;
  friend void PrintTo(const PortCase& c, std::ostream* os) { *os << '"' << c.host << '"'; }
};

class HostWithDefaultPortTest : public testing::TestWithParam<PortCase> {};

TEST_P(HostWithDefaultPortTest, AddsThePortOnlyWhereNoneIsGiven) {
  EXPECT_EQ(host_with_default_port(GetParam().host, GetParam().port), GetParam().expected);
}

// The colons of a bare IPv6 literal are not taken for a port separator: it gets brackets first,
// then the port. An empty host is not refused and gives just ":21116".
INSTANTIATE_TEST_SUITE_P(
    Table, HostWithDefaultPortTest,
    testing::Values(PortCase{"fe80::1", 21116, "[fe80::1]:21116"},
                    PortCase{"[fe80::1]:9000", 21116, "[fe80::1]:9000"},
                    PortCase{"example.net:9000", 21116, "example.net:9000"},
                    PortCase{"example.net", 21116, "example.net:21116"},
                    PortCase{"10.0.0.1", 21116, "10.0.0.1:21116"},
                    PortCase{"", 21116, ":21116"},
                    // The literal shape also takes a short hex name with a port.
                    PortCase{"beef:80", 21116, "[beef:80]:21116"},
                    // Not the literal shape ("::1" has no leading group): kept, it has a colon.
                    PortCase{"::1", 21116, "::1"}));

// Holds a std::string because most texts are joined at run time.
struct UpstreamCase {
  std::string text;
  bool expected;
  friend void PrintTo(const UpstreamCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class UpstreamHostTest : public testing::TestWithParam<UpstreamCase> {};

TEST_P(UpstreamHostTest, MatchesTheDomainAndItsSubdomainsOnly) {
  EXPECT_EQ(is_upstream_project_host(GetParam().text), GetParam().expected) << GetParam().text;
}

// Read from the configuration, so the rows follow when the built-in domain changes.
const std::string kDomain = std::string(trov_common::config::builtin_upstream_project_domain());

// A match needs the whole domain or a dot before it, hence no match for "evil" directly in front.
// Scheme, port, path and letter case make no difference. One dot at the end is accepted, two are
// not, and a domain that merely begins with the wanted one is another host.
INSTANTIATE_TEST_SUITE_P(
    Table, UpstreamHostTest,
    testing::Values(UpstreamCase{kDomain, true}, UpstreamCase{kDomain + ".", true},
                    UpstreamCase{kDomain + ":21116", true},
                    UpstreamCase{"rs." + kDomain + ":21116", true},
                    UpstreamCase{"https://api." + kDomain, true},
                    UpstreamCase{"https://API." + kDomain + "/x", true},
                    UpstreamCase{std::string(trov_common::config::builtin_upstream_api_server()), true},
                    UpstreamCase{std::string(trov_common::config::builtin_public_rendezvous_host()), true},
                    UpstreamCase{"evil" + kDomain, false},
                    UpstreamCase{kDomain + ".evil.net", false},
                    UpstreamCase{"https://" + kDomain + "..", false},
                    UpstreamCase{std::string(trov_common::config::builtin_api_server()), false},
                    UpstreamCase{std::string(trov_common::config::builtin_rendezvous_host()), false},
                    UpstreamCase{"", false}, UpstreamCase{"http://", false}));

}  // namespace
}  // namespace corvend_remote::common
