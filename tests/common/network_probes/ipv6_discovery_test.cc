/*
 * Runs IPv6 discovery against a real coturn server, a responder with selectable faults, and
 * addresses placed on the loopback interface, then judges it by its log lines and its cache. A
 * case first sets up addresses and STUN servers, then calls run_ipv6_discovery, which probes for a
 * local address before racing the servers. The once-a-minute throttle follows the fixture's
 * clock_, which starts at 1000 seconds and moves only when a case moves it, while answers and
 * timeouts take real time. The closing table checks the address classification alone, with no
 * network.
 */
#include "src/common/network_probes/ipv6_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "tests/common/network_probes/probe_test_env.h"
#include "tests/peers/coturn/coturn.h"
#include "tests/peers/probe_peers/probe_peers.h"

namespace corvend_remote::common {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using trov_common::log::Level;
namespace ip = boost::asio::ip;

// The local probe's warning when there is no IPv6 default route, which is the state a case starts
// in. It comes before any STUN result, so exact log expectations list it first.
constexpr char kUnreachable[] = "Failed to bind IPv6 socket: Network is unreachable";

class Ipv6DiscoveryTest : public testing::ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    // Cases add addresses and a default route to lo, which must not touch the host's own network.
    REQUIRE_PRIVATE_NAMESPACES();
  }
  void TearDown() override {
    // Cases may run in one process: what a case put on lo goes with it.
    testing::ip("-6 route del default dev lo");
    // Also runs after cases that added nothing, so a failed delete is expected and its result is
    // ignored.
    testing::ip("addr del 2001:db8::5/128 dev lo");
    testing::ip("addr del fd00::5/128 dev lo");
    ProbeTest::TearDown();
  }
  // Listens on both families by default so that the IPv4-only case can name a server that really
  // is up. A start failure is recorded with EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  std::unique_ptr<trov_test::Coturn> coturn(std::vector<std::string> listen = {"::1",
                                                                               "127.0.0.1"}) {
    auto server = trov_test::Coturn::stun_only(std::move(listen));
    EXPECT_TRUE(server->ok()) << server->log();
    return server;
  }
  // Adds no brackets: an IPv6 host must come with its own, as "[::1]" does.
  static std::string at(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
  }
};

TEST_F(Ipv6DiscoveryTest, CoturnsAnswerIsLoggedAndCached) {
  auto server = coturn();
  const std::string name = at("[::1]", server->port());
  use_stun_servers({name});
  run_ipv6_discovery();

  const Ipv6ProbeCache cache = Ipv6ProbeCacheForTesting();
  // The cache records when the check began, on the fixture's clock.
  EXPECT_EQ(cache.last_check_start, MonotonicTime(std::chrono::seconds(1000)));
  ASSERT_TRUE(cache.found);
  // Over loopback the server sees the query coming from ::1 and reports that back. The port is
  // chosen anew in each run, so it is only checked for being set.
  EXPECT_EQ(cache.found->address(), ip::make_address("::1"));
  EXPECT_NE(cache.found->port(), 0);
  EXPECT_THAT(probe_lines(),
              ElementsAre(kUnreachable, "Found public IPv6 address via STUN server " + name + ": " +
                                            bracketed(*cache.found)));
  for (const auto& e : log_.entries()) {
    if (e.target == "corvend_remote::common") {
      EXPECT_THAT(e.file, StartsWith("src/common/"));
    }
  }
}

TEST_F(Ipv6DiscoveryTest, ASecondCheckWithinTheMinuteSendsAndLogsNothing) {
  // This mode reports 2001:db8::7, an address the query was not sent from, so finding it in the
  // cache proves it was taken from the answer.
  trov_test::StunResponder responder("::1", "mapped-v6");
  ASSERT_NE(responder.port(), 0);
  use_stun_servers({at("[::1]", responder.port())});
  run_ipv6_discovery();
  ASSERT_EQ(responder.datagrams(), 1u);
  ASSERT_TRUE(Ipv6ProbeCacheForTesting().found);

  log_.clear();
  clock_ += 10;
  run_ipv6_discovery();
  // Real time for a stray datagram to arrive; counting at once could miss a query that had been
  // sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(responder.datagrams(), 1u);
  EXPECT_THAT(probe_lines(), IsEmpty());
  // A skipped check leaves the earlier finding in place.
  EXPECT_EQ(Ipv6ProbeCacheForTesting().found->address(), ip::make_address("2001:db8::7"));
}

struct ClockCase {
  const char* name;
  long second_at;  // seconds after the first check's start
  bool runs;
};
// GoogleTest picks this up to print the parameter; otherwise it would dump the struct's raw bytes.
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class Ipv6ThrottleTest : public Ipv6DiscoveryTest,
                         public ::testing::WithParamInterface<ClockCase> {};

TEST_P(Ipv6ThrottleTest, ASecondCheckRunsOnlyAMinuteOrMoreAfterTheFirst) {
  // No STUN server is set, so this check finds nothing, yet its start still counts for the
  // throttle.
  run_ipv6_discovery();
  log_.clear();
  clock_ += GetParam().second_at;
  run_ipv6_discovery();
  // At 59 s the start stays at 1000; at 60 s it becomes 1060. With -1 the clock reads 999, before
  // the recorded start, and the check is skipped, leaving 1000.
  const auto expected_start =
      MonotonicTime(std::chrono::seconds(GetParam().runs ? 1000 + GetParam().second_at : 1000));
  EXPECT_EQ(Ipv6ProbeCacheForTesting().last_check_start, expected_start);
  // A check that runs here logs at least the unreachable warning, so an empty log means it was
  // skipped.
  EXPECT_EQ(!probe_lines().empty(), GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(Clock, Ipv6ThrottleTest,
                         ::testing::Values(ClockCase{"FiftyNineSeconds", 59, false},
                                           ClockCase{"SixtySeconds", 60, true},
                                           ClockCase{"StartAfterNow", -1, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Ipv6DiscoveryTest, AnIpv4OnlyServerFailsToResolveAndAllFailingIsAnError) {
  auto server = coturn();
  // The server does listen here, so the failure comes from looking for an IPv6 address in an IPv4
  // one, not from silence.
  const std::string name = at("127.0.0.1", server->port());
  use_stun_servers({name});
  run_ipv6_discovery();
  EXPECT_THAT(lines_at(Level::Error),
              ElementsAre("Failed to get public IPv6 address: Failed to resolve STUN ipv6 server "
                          "address: " +
                          name));
  EXPECT_FALSE(Ipv6ProbeCacheForTesting().found);
}

struct FaultCase {
  const char* mode;
  std::string error;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.mode; }

class Ipv6ResponderFaultTest : public Ipv6DiscoveryTest,
                               public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Ipv6ResponderFaultTest, ABadAnswerFailsTheQuery) {
  trov_test::StunResponder responder("::1", GetParam().mode);
  ASSERT_NE(responder.port(), 0);
  use_stun_servers({at("[::1]", responder.port())});
  const auto start = std::chrono::steady_clock::now();
  run_ipv6_discovery();
  // Decided by the first answer, not by the resend or the race's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_THAT(lines_at(Level::Error),
              ElementsAre("Failed to get public IPv6 address: " + GetParam().error));
  // A bad answer ends that server's query: it is neither ignored nor followed by a resend.
  EXPECT_EQ(responder.datagrams(), 1u);
  EXPECT_FALSE(Ipv6ProbeCacheForTesting().found);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Ipv6ResponderFaultTest,
    ::testing::Values(FaultCase{"ipv4", "STUN server returned non-IPv6 address: 192.0.2.7:4242"},
                      FaultCase{"other-id", "STUN transaction id mismatch"},
                      FaultCase{"other-cookie", "STUN magic cookie mismatch"},
                      FaultCase{"error", "STUN error response 400 Bad Request"},
                      FaultCase{"truncated", "truncated STUN attribute"}),
    [](const auto& p) {
      // GoogleTest allows no dashes in parameter names, so "other-id" becomes "otherid".
      std::string name = p.param.mode;
      std::erase(name, '-');
      return name;
    });

TEST_F(Ipv6DiscoveryTest, SilenceIsResentEverySecondAndEndsWithTheWarningAfterFiveSeconds) {
  trov_test::StunResponder responder("::1", "silent");
  ASSERT_NE(responder.port(), 0);
  use_stun_servers({at("[::1]", responder.port())});
  const auto start = std::chrono::steady_clock::now();
  run_ipv6_discovery();
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit is 5000 ms; the margins allow for timer rounding below and scheduling delay above.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  EXPECT_THAT(lines_at(Level::Warn),
              ElementsAre(kUnreachable, "No STUN server answered for IPv6 within 5000ms"));
  // Sends at 0, 1, 2, 3 and 4 s make five. A sixth may slip out at 5 s, just as the limit strikes.
  EXPECT_GE(responder.datagrams(), 5u);
  EXPECT_LE(responder.datagrams(), 6u);
}

TEST_F(Ipv6DiscoveryTest, AnIpv4AnswerDropsOutWhileCoturnWins) {
  trov_test::StunResponder responder("::1", "ipv4");
  auto server = coturn();
  const std::string winner = at("[::1]", server->port());
  use_stun_servers({at("[::1]", responder.port()), winner});
  run_ipv6_discovery();
  // One server's failure is not an error while another can still win; the error line is for when
  // all of them fail.
  EXPECT_THAT(lines_at(Level::Error), IsEmpty());
  EXPECT_THAT(
      lines_at(Level::Debug),
      Contains(StartsWith("Found public IPv6 address via STUN server " + winner + ": [::1]:")));
  // Shows that the faulty server really was asked and took part in the race.
  EXPECT_EQ(responder.datagrams(), 1u);
  ASSERT_TRUE(Ipv6ProbeCacheForTesting().found);
}

TEST_F(Ipv6DiscoveryTest, APublicLocalAddressIsLoggedThenReplacedByTheStunAnswer) {
  // Without nodad the address would stay tentative during duplicate address detection and could
  // not be bound at once. It must exist before coturn starts, as coturn listens on it.
  ASSERT_TRUE(testing::ip("addr add 2001:db8::5/128 dev lo nodad"));
  // The route is what lets the local probe pick a source address; without it the probe ends in the
  // unreachable warning.
  ASSERT_TRUE(testing::ip("-6 route add default dev lo"));
  auto server = coturn({"2001:db8::5"});
  use_stun_servers({at("[2001:db8::5]", server->port())});
  run_ipv6_discovery();

  const auto debug = lines_at(Level::Debug);
  // Guards the two indexed reads below and fixes the order: local finding first, STUN answer
  // second.
  ASSERT_EQ(debug.size(), 2u) << ::testing::PrintToString(probe_lines());
  EXPECT_THAT(debug[0], StartsWith("Found public IPv6 address locally: [2001:db8::5]:"));
  const Ipv6ProbeCache cache = Ipv6ProbeCacheForTesting();
  ASSERT_TRUE(cache.found);
  EXPECT_EQ(cache.found->address(), ip::make_address("2001:db8::5"));
  EXPECT_EQ(debug[1], "Found public IPv6 address via STUN server [2001:db8::5]:" +
                          std::to_string(server->port()) + ": " + bracketed(*cache.found));
  // The local probe's socket is not the STUN query's: the cached port is the STUN one.
  EXPECT_NE(debug[0], "Found public IPv6 address locally: " + bracketed(*cache.found));
  EXPECT_THAT(lines_at(Level::Warn), IsEmpty());
}

TEST_F(Ipv6DiscoveryTest, AUniqueLocalAddressIsNotPublic) {
  ASSERT_TRUE(testing::ip("addr add fd00::5/128 dev lo nodad"));
  ASSERT_TRUE(testing::ip("-6 route add default dev lo"));
  run_ipv6_discovery();
  // A single line tells three things: the route spared the unreachable warning, fd00::5 was not
  // reported as a local finding, and the race had no server to ask.
  EXPECT_THAT(probe_lines(), ElementsAre("Failed to get public IPv6 address: no STUN server"));
  EXPECT_FALSE(Ipv6ProbeCacheForTesting().found);
}

TEST_F(Ipv6DiscoveryTest, NoRouteIsAWarningAndTheRaceStillRuns) {
  run_ipv6_discovery();
  EXPECT_THAT(lines_at(Level::Warn), ElementsAre(kUnreachable));
  // The error comes from the race, so its presence shows that the failed local probe did not end
  // the check.
  EXPECT_THAT(lines_at(Level::Error), ElementsAre(HasSubstr("Failed to get public IPv6 address")));
}

struct PublicCase {
  const char* address;
  bool is_public;
};

class PublicIpv6Test : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicIpv6Test, OnlyGlobalUnicastCounts) {
  EXPECT_EQ(is_public_ipv6(ip::make_address(GetParam().address)), GetParam().is_public);
}

// Only 2000::/3 counts: 3fff::1 is still inside and 4000::1 is just past its end. The
// documentation prefix 2001:db8:: falls inside too, which lets the cases above use it as a public
// address. IPv4 is refused both plain and mapped into IPv6.
INSTANTIATE_TEST_SUITE_P(
    Addresses, PublicIpv6Test,
    ::testing::Values(PublicCase{"2001:db8::1", true}, PublicCase{"3fff::1", true},
                      PublicCase{"4000::1", false}, PublicCase{"fc00::1", false},
                      PublicCase{"fe80::1", false}, PublicCase{"::1", false},
                      PublicCase{"::", false}, PublicCase{"ff0e::1", false},
                      PublicCase{"::ffff:1.2.3.4", false}, PublicCase{"8.8.8.8", false}));

}  // namespace
}  // namespace corvend_remote::common
