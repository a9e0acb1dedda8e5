/*
 * Tests the tunnel by itself, without the HTTP attempt before it: a request is carried over a
 * secured connection to a rendezvous peer, which relays it or fails in a chosen way. start_peer
 * launches the peer and stores its address and key in the options, so it must come before a test's
 * own option changes and before tunnel, which runs one exchange and returns its outcome as text.
 * The peer's printed lines show what reached it, and silence shows that nothing did.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "src/common/api_request/api_request.h"
#include "src/common/secure_connection/key_offer.h"
#include "tests/libs/trov_common/config/config_test_env.h"
#include "tests/libs/trov_common/proxy/test_listeners.h"
#include "tests/peers/api_server/api_server.h"
#include "tests/peers/rendezvous_peer/kex_server.h"
#include "tests/peers/rendezvous_peer/rendezvous_peer.h"

namespace corvend_remote::common {
namespace {

namespace asio = boost::asio;
namespace config = trov_common::config;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Joins both outcomes into one text, so a failed comparison shows the unexpected error as well.
std::string describe(const trov_common::Result<std::string>& r) {
  return r ? "ok: " + *r : "error: " + r.error().text();
}

// The rendezvous server of the options, with our test server's key.
class TunnelTest : public config::testing::ConfigStoreTest {
 protected:
  std::unique_ptr<trov_test::RendezvousPeer> start_peer(std::vector<std::string> extra) {
    std::vector<std::string> args{"--sign-seed", trov_test::to_hex(trov_test::kex_server_seed()), "--kdf-label",
                                  trov_test::kdf_label_hex(), "--multi"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<trov_test::RendezvousPeer>(args);
    // A fatal assertion cannot be used in a function that returns a value, so a peer that failed
    // to start is returned with port 0 and the caller checks it.
    if (peer->port() != 0) {
      config::store_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(peer->port()));
    }
    config::store_option("key", trov_test::kex_server_public_key_base64());
    return peer;
  }

  std::string tunnel(std::string url, std::string body, std::string extra,
                     TunnelLimits limits = {}) {
    // Capturing by reference works because the loop finishes the coroutine before this function
    // returns.
    return describe(trov_test::run_on_loop([&]() -> asio::awaitable<trov_common::Result<std::string>> {
      co_return co_await tunnel_http_request(url, bytes_of(body), extra, limits);
    }));
  }
};

// The parameter is the value given to the peer as --kex.
class TunnelVersionTest : public TunnelTest, public testing::WithParamInterface<int> {};

TEST_P(TunnelVersionTest, CarriesTheRequestToTheApiServerAndBack) {
  trov_test::ApiServer api;
  ASSERT_TRUE(api.ok()) << api.error();
  // In this raw literal the escape is left to the JSON reader; the expected text below has the
  // same letter from the C++ compiler. The body thus tests more than ASCII on the way back.
  api.set_route("/api/x", R"({"status": 200, "body": "caf\u00e9 ok"})");
  std::vector<std::string> args{"--api-port", std::to_string(api.port()), "--kex",
                                std::to_string(GetParam())};
  // The peer signs its parameters just in the run with a non-zero value.
  if (GetParam() != 0) args.push_back("--signed-params");
  auto peer = start_peer(args);
  ASSERT_NE(peer->port(), 0);

  // The host and port of this URL are not contacted: the peer relays to the local API server it
  // was given.
  EXPECT_EQ(tunnel("https://api.example.net:8443/api/x?y=1#frag", R"({"a":1})",
                   "Authorization: Bearer t"),
            "ok: caf\u00e9 ok");
  // With --kex 7 the expected reply version is 1, not 7.
  EXPECT_EQ(peer->next_line_starting("reply-version "), GetParam() == 0 ? "0" : "1");
  // Path and query only, the content type first, the body as given.
  EXPECT_EQ(peer->next_line_starting("relay "),
            std::string("POST /api/x?y=1 [[\"Content-Type\",\"application/json\"],"
                        "[\"Authorization\",\"Bearer t\"]] ") +
                trov_test::to_hex(bytes_of(R"({"a":1})")));
  // The peer's line shows what the tunnel sent; this shows that the API server received the body
  // unchanged.
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"a":1})");
}

INSTANTIATE_TEST_SUITE_P(Versions, TunnelVersionTest, testing::Values(0, 7));

// A content type given by the caller takes the place of the default JSON one instead of joining
// it. The body is printed in hex: 7b7d is "{}".
TEST_F(TunnelTest, ContentTypeOfTheCallerIsTheOnlyHeader) {
  auto peer = start_peer({"--relay", "error:x"});
  ASSERT_NE(peer->port(), 0);
  tunnel("http://api.example.net/api/x", "{}", "Content-Type: text/plain");
  EXPECT_EQ(peer->next_line_starting("relay "),
            "POST /api/x [[\"Content-Type\",\"text/plain\"]] 7b7d");
}

TEST_F(TunnelTest, ReportsRelayFailuresByTheirTexts) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"close", "error: TCP proxy connection closed without response"},
      {"other-packet", "error: Unexpected response from TCP proxy"},
      {"error:upstream timed out", "error: TCP proxy error: upstream timed out"}};
  for (const auto& [mode, expected] : table) {
    // A new peer for each row; start_peer stores its port, so the next call goes to this one.
    auto peer = start_peer({"--relay", mode});
    ASSERT_NE(peer->port(), 0);
    EXPECT_EQ(tunnel("http://api.example.net/api/x", "{}", ""), expected) << mode;
  }
}

// A tunnel that cannot secure its connection sends nothing over it.
TEST_F(TunnelTest, NotSecuredSendsNothing) {
  auto peer = start_peer({"--offer", "other-packet", "--relay", "error:must not be reached"});
  ASSERT_NE(peer->port(), 0);
  EXPECT_EQ(tunnel("http://api.example.net/api/x", "{}", ""),
            "error: " + std::string(kTunnelNotSecured));
  // Reads until 1.5 seconds pass without a line. The peer may print other things while the
  // connection is being set up, so the lines are checked by their beginnings instead of expecting
  // none.
  std::vector<std::string> lines;
  while (auto line = peer->next_line(std::chrono::milliseconds(1500))) lines.push_back(*line);
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("wire ") || line.starts_with("relay ")) << line;
  }
}

TEST_F(TunnelTest, WebSocketRouteIsNeverUsed) {
  auto peer = start_peer({"--relay", "error:must not be reached"});
  ASSERT_NE(peer->port(), 0);
  // Set after the peer is up and its address stored, so the option alone explains why the peer
  // stays silent.
  config::store_option("allow-websocket", "Y");
  EXPECT_EQ(tunnel("http://api.example.net/api/x", "{}", ""),
            "error: " + std::string(kTunnelNotSecured));
  EXPECT_FALSE(peer->next_line(std::chrono::milliseconds(1000)).has_value())
      << "the rendezvous server was reached";
}

TEST_F(TunnelTest, NoKeyConfiguredMeansTheBuiltInKey) {
  auto peer = start_peer({"--relay", "error:must not be reached"});
  ASSERT_NE(peer->port(), 0);
  // start_peer has just stored the test server's key, so the option must be overwritten after it.
  // The peer still signs with its own key, which then does not match.
  config::store_option("key", "");
  EXPECT_EQ(tunnel("http://api.example.net/api/x", "{}", ""),
            "error: " + std::string(kSignatureMismatch));
}

TEST_F(TunnelTest, WholeExchangeHasItsTimeLimit) {
  auto peer = start_peer({"--offer", "silent"});
  ASSERT_NE(peer->port(), 0);
  // The silent peer leaves the tunnel waiting for an offer, so a limit has to end the call. The
  // test passes limits of its own in place of the defaults.
  EXPECT_EQ(tunnel("http://api.example.net/api/x", "{}", "", TunnelLimits{300, 18000}),
            "error: deadline has elapsed");
}

TEST_F(TunnelTest, UnparsableUrlFailsBeforeConnecting) {
  auto peer = start_peer({});
  ASSERT_NE(peer->port(), 0);
  // The text has no scheme. The error must come without a connection, hence the check that the
  // peer printed nothing for a second.
  const std::string outcome = tunnel("api.example.net/api/x", "{}", "");
  EXPECT_TRUE(outcome.starts_with("error: ")) << outcome;
  EXPECT_FALSE(peer->next_line(std::chrono::milliseconds(1000)).has_value());
}

}  // namespace
}  // namespace corvend_remote::common
