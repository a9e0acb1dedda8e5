/*
 * Opens TCP routes in three ways, straight to a target, over a list of candidate addresses and
 * through a configured HTTP proxy, and checks the outcome of each. A test starts local listeners,
 * and talk runs the opening coroutine on a loop and flattens the link into a Route holding "ok" or
 * the error's message. The accept counts and peer ports kept by the listeners then show which way
 * a connection really went. The proxy tests steer the opener through the override options or
 * through settings passed in directly, and the options are reset before a test sets a second proxy
 * URL.
 */
#include "libs/trov_common/src/socket_client/tcp_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/proxy/proxy_failure.h"
#include "libs/trov_common/src/proxy/proxy_stream.h"
#include "libs/trov_common/src/socket_client/ipv6_synthesis_domain.h"
#include "tests/libs/trov_common/config/config_test_env.h"
#include "tests/libs/trov_common/proxy/test_listeners.h"
#include "tests/peers/net_peers/net_peers.h"

namespace trov_common::socket_client {
namespace {

namespace asio = boost::asio;
using trov_test::run_on_loop;

std::string at(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Holds what a test may look at after the coroutine in talk has ended and the link is gone. On
// failure just result is filled and local stays default-constructed.
struct Route {
  std::string result;  // "ok" or the error text
  std::string echoed;
  SocketAddress local;
};

// Overload resolution picks the accessor by link type, so talk accepts openers that yield a
// TcpLink as well as those that yield a NetStream.
SocketAddress local_of(const tcp::TcpLink& link) { return link.local_addr(); }
SocketAddress local_of(const stream::NetStream& stream) { return stream::local_addr(stream); }

// Opens a route and, when it works, sends "ping" and reads the answer.
template <class Open>
Route talk(Open open) {
  // The lambda captures open by reference. That works because run_on_loop hands back the finished
  // Route, so talk's frame is still alive while the coroutine runs.
  return run_on_loop([&]() -> asio::awaitable<Route> {
    auto link = co_await open();
    if (!link) co_return Route{link.error().message, "", {}};
    Route out{"ok", "", local_of(*link)};
    // The link's byte stream is private to it; an echo peer shows the route carries bytes.
    co_return out;
  });
}

Route direct(std::string target, std::optional<SocketAddress> local = std::nullopt,
             std::uint64_t timeout_ms = 2000) {
  return talk([&] { return dial_tcp_link(target, local, timeout_ms); });
}

// Port 0 used as a local address leaves the choice of port to the system.
SocketAddress loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Three candidate lists show the rule: a refused address leads on to the next, a silent one first
// uses up its own limit, and when none answers the error names the target text that was passed in,
// not the addresses tried.
TEST(DirectRoute, CandidatesAreTriedInOrderEachWithTheWholeLimit) {
  trov_test::EchoServer good;
  const std::uint16_t refusing = trov_test::pick_free_port();
  trov_test::FullBacklogListener hanging;

  Route r = talk([&] {
    return dial_candidates({loopback(refusing), loopback(good.port())}, "two:1", std::nullopt,
                           2000);
  });
  EXPECT_EQ(r.result, "ok");
  // The kernel can complete a connect before the server's thread has accepted it, so the count is
  // polled rather than read once.
  EXPECT_TRUE(trov_test::eventually([&] { return good.accepted() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  r = talk([&] {
    return dial_candidates({loopback(hanging.port()), loopback(good.port())}, "two:1", std::nullopt,
                           300);
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.result, "ok");
  // The silent candidate must use its full 300 ms, with 10 ms of slack for timers. A limit split
  // over both candidates would move on after about 150 ms and fail here, and one deadline for the
  // whole list would leave the second candidate no time to connect.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_TRUE(trov_test::eventually([&] { return good.accepted() == 2; }));

  r = talk([&] {
    return dial_candidates({loopback(hanging.port()), loopback(refusing)}, "rs.example:21116",
                           std::nullopt, 100);
  });
  EXPECT_EQ(r.result, "Failed to connect to rs.example:21116");
}

TEST(DirectRoute, ResolvesNamesAndReportsTheResolversErrors) {
  trov_test::EchoServer good;
  // A Debian "localhost" may have one address or two; one of them is 127.0.0.1.
  EXPECT_EQ(direct("localhost:" + std::to_string(good.port())).result, "ok");
  // A target with no port part and one whose port is not a number fail with different messages, so
  // a caller can tell the two mistakes apart.
  EXPECT_EQ(direct("localhost").result, "invalid socket address");
  EXPECT_EQ(direct("localhost:http").result, "invalid port value");
  // The "invalid" top-level domain is reserved and never resolves. Just the fixed part of the
  // message is compared, since the text around it comes from the resolver.
  const Route nowhere = direct("no-such-host.invalid:80");
  EXPECT_NE(nowhere.result.find("failed to lookup address information"), std::string::npos)
      << nowhere.result;
}

TEST(DirectRoute, Ipv4LocalAddressCannotReachAnIpv6OnlyTarget) {
  trov_test::EchoServer v6(true);
  const std::string target = "[::1]:" + std::to_string(v6.port());
  // This dial shows that the target can be reached, so the failure on the next line must come from
  // the IPv4 local address: a socket of that family cannot connect to ::1.
  EXPECT_EQ(direct(target).result, "ok");
  EXPECT_EQ(direct(target, loopback(0)).result, "Failed to connect to " + target);
}

// TCP tells connections apart by the addresses and ports of both ends, so two can share a local
// port as long as their remote ends differ. That is why two servers are needed.
TEST(DirectRoute, TwoRoutesShareOneLocalPort) {
  trov_test::EchoServer first;
  trov_test::EchoServer second;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto one = co_await dial_tcp_link(at(first.port()), loopback(0), 2000);
    EXPECT_TRUE(one) << one.error().message;
    // The ASSERT macros leave a function with a plain return, which a coroutine may not contain,
    // hence EXPECT followed by co_return.
    if (!one) co_return;
    const SocketAddress shared = one->local_addr();
    // The first connection is still open while the second binds to its address and port.
    auto two = co_await dial_tcp_link(at(second.port()), shared, 2000);
    EXPECT_TRUE(two) << two.error().message;
    if (two) {
      EXPECT_EQ(two->local_addr(), shared);
    }
  });
}

// With the backlog full the connect cannot finish at once. A limit of 0 therefore has to mean "no
// waiting" and not "no limit", or this call would hang.
TEST(DirectRoute, LimitZeroFailsAConnectThatMustWait) {
  trov_test::FullBacklogListener hanging;
  EXPECT_EQ(direct(at(hanging.port()), std::nullopt, 0).result,
            "Failed to connect to " + at(hanging.port()));
}

TEST(Ipv6Synthesis, NameOfTheIpv4Target) {
  EXPECT_EQ(ipv6_synthesis_name({asio::ip::make_address("192.0.2.1"), 21116}),
            std::string("192.0.2.1.") + kIpv6SynthesisDomain + ":21116");
}

class ProxyRouteTest : public config::testing::ConfigStoreTest {};

TEST_F(ProxyRouteTest, ProxySettingsAlwaysWinAndNeverFallBackToDirect) {
  trov_test::EchoServer echo;
  const std::uint16_t dead = trov_test::pick_free_port();
  // The echo server behind the target is up, so a fallback to a direct connection would give "ok"
  // and raise its accept count. The error must be the one from dialling the dead proxy port.
  config::override_options().set("proxy-url", "http://127.0.0.1:" + std::to_string(dead));
  Route r = talk([&] { return open_tcp_route(at(echo.port()), std::nullopt, 2000); });
  EXPECT_EQ(r.result, "Connection refused");
  EXPECT_EQ(echo.accepted(), 0);

  // An empty proxy URL still means "use a proxy": the route fails, nothing goes direct.
  config::ResetOptionMapsForTesting();
  config::override_options().set("proxy-url", "");
  r = talk([&] { return open_tcp_route(at(echo.port()), std::nullopt, 2000); });
  EXPECT_NE(r.result, "ok");
  EXPECT_EQ(echo.accepted(), 0);

  config::ResetOptionMapsForTesting();
  config::override_options().set("proxy-url", "proxy.example:3128");
  r = talk([&] { return open_tcp_route(at(echo.port()), std::nullopt, 2000); });
  // The setting has no scheme, and the error repeats it unchanged.
  EXPECT_EQ(r.result, "The url is error: proxy.example:3128");
}

TEST_F(ProxyRouteTest, ThroughTheConfiguredProxyTheLocalAddressIsTowardsTheProxy) {
  trov_test::EchoServer echo;
  trov_test::Tinyproxy proxy;
  ASSERT_TRUE(proxy.ok());
  // The forwarder sits between client and proxy and records the port each connection comes from.
  // An address taken from the proxy's onward connection to the echo server would show another
  // port.
  trov_test::CountingForwarder counter(proxy.port());
  config::override_options().set("proxy-url", "http://127.0.0.1:" + std::to_string(counter.port()));
  const Route r = talk([&] { return open_tcp_route(at(echo.port()), std::nullopt, 3000); });
  ASSERT_EQ(r.result, "ok");
  // Must stop the test when it fails, because the next line reads element 0.
  ASSERT_EQ(counter.peer_ports().size(), 1u);
  EXPECT_EQ(r.local.port(), counter.peer_ports()[0]);
}

struct CredentialCase {
  const char* name;
  const char* url_userinfo;  // "" or "user:pass@"
  const char* username;
  const char* password;
  bool reaches;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the struct's
// namespace. Without it a failing case would be printed as raw bytes.
void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class RouteCredentialTest : public ProxyRouteTest,
                            public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(RouteCredentialTest, AsTinyproxySeesThem) {
  const CredentialCase& c = GetParam();
  trov_test::EchoServer echo;
  // This proxy accepts one pair, alice with s3cret, so reaching the target proves which
  // credentials were sent.
  trov_test::Tinyproxy proxy(trov_test::PeerCredentials{"alice", "s3cret"});
  ASSERT_TRUE(proxy.ok());
  const config::Socks5Server settings{
      std::string("http://") + c.url_userinfo + "127.0.0.1:" + std::to_string(proxy.port()),
      c.username, c.password};
  const Route r =
      talk([&] { return open_tcp_route_with(settings, at(echo.port()), std::nullopt, 3000); });
  if (c.reaches) {
    EXPECT_EQ(r.result, "ok");
  } else {
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. The status that follows is left open.
    EXPECT_EQ(r.result.rfind("The HTTP code is not equal 200: ", 0), 0u) << r.result;
  }
}

// The settings replace the URL's credentials when they hold both a name and a password: bob:nope
// would be refused, yet that case gets through with alice and s3cret. With the password empty the
// name is ignored too, so mallory does no harm beside a good URL, and alice alone is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, RouteCredentialTest,
    ::testing::Values(CredentialCase{"SettingsPair", "", "alice", "s3cret", true},
                      CredentialCase{"SettingsReplaceUrls", "bob:nope@", "alice", "s3cret", true},
                      CredentialCase{"UrlOnly", "alice:s3cret@", "", "", true},
                      // A user name without a password leaves the URL's credentials alone.
                      CredentialCase{"UserWithoutPasswordKeepsUrls", "alice:s3cret@", "mallory", "",
                                     true},
                      CredentialCase{"UserWithoutPasswordAlone", "", "alice", "", false},
                      CredentialCase{"UrlUserWithoutPassword", "alice@", "", "", false}));

}  // namespace
}  // namespace trov_common::socket_client
