/*
 * Checks how an API request falls back from plain HTTP to a tunnel through the rendezvous server,
 * and which outcome and warnings the caller then gets. The fixture points the options at a local
 * API server; start_rendezvous adds a peer that relays tunnelled requests to that same server, so
 * its request count covers both routes. Tests set the answers of a path, send, then compare the
 * outcome text, the captured log and the lines the peer printed. Options read through the snapshot
 * must be stored before the snapshot is reset.
 */
#include "src/common/api_request/api_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "src/ui_interface/options_snapshot.h"
#include "tests/libs/trov_common/config/config_test_env.h"
#include "tests/libs/trov_common/proxy/test_listeners.h"
#include "tests/peers/api_server/api_server.h"
#include "tests/peers/net_peers/net_peers.h"
#include "tests/peers/rendezvous_peer/kex_server.h"
#include "tests/peers/rendezvous_peer/rendezvous_peer.h"

namespace corvend_remote::common {
namespace {

namespace asio = boost::asio;
namespace config = trov_common::config;
using Bytes = std::vector<std::uint8_t>;

// The URL is taken by value so that the coroutine frame owns it while the request is suspended.
asio::awaitable<trov_common::Result<std::string>> send_json(std::string url) {
  Bytes body(2);
  body[0] = '{';
  body[1] = '}';
  co_return co_await send_api_request(std::move(url), std::move(body), std::string());
}

// Our API server (plain HTTP on 127.0.0.1) and the rendezvous server whose relay it answers.
class ApiRequestTest : public config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    ASSERT_TRUE(api_.ok()) << api_.error();
    config::store_option("api-server", api_.url(""));
    // A tunnel fallback must stay on loopback: a closed port unless a test starts a server.
    config::store_option("custom-rendezvous-server",
                         "127.0.0.1:" + std::to_string(trov_test::pick_free_port()));
    config::store_option("key", trov_test::kex_server_public_key_base64());
    // Dropped after the options are stored, so the first request of the test takes a snapshot that
    // holds them.
    ui_interface::ResetOptionsSnapshotForTesting();
  }
  void TearDown() override {
    ui_interface::ResetOptionsSnapshotForTesting();
    // The heartbeat test installs a clock that refers to a local variable; it must be gone before
    // another test runs.
    SetApiThrottleClockForTesting({});
    ConfigStoreTest::TearDown();
  }

  // Extra arguments go after the common ones. A failed assertion here leaves only this helper, and
  // the option then still names the previous server.
  void start_rendezvous(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--sign-seed", trov_test::to_hex(trov_test::kex_server_seed()), "--kdf-label",
                                  trov_test::kdf_label_hex(), "--multi", "--api-port",
                                  std::to_string(api_.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new peer is running before the assignment ends the old one, so a test may call this
    // repeatedly.
    peer_ = std::make_unique<trov_test::RendezvousPeer>(args);
    ASSERT_NE(peer_->port(), 0);
    config::store_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(peer_->port()));
  }

  // Runs the request to its end and folds both outcomes into one text, so one comparison covers
  // the kind of outcome and its content.
  std::string send(const std::string& url) {
    const auto r = trov_test::run_on_loop([&] { return send_json(url); });
    return r ? "ok: " + *r : "error: " + r.error().text();
  }

  // The path is given without a query, since the warning leaves the query out.
  std::string fallback_warning(const std::string& path, const std::string& result) const {
    return "HTTP POST to http://127.0.0.1:" + std::to_string(api_.port()) + path +
           " failed or 5xx (result: " + result + "), trying TCP proxy fallback";
  }

  // Declared before the peer that relays to it, so it is destroyed after that peer.
  trov_test::ApiServer api_;
  std::unique_ptr<trov_test::RendezvousPeer> peer_;
  trov_common::log::CaptureForTesting log_;
};

TEST_F(ApiRequestTest, BelowFiveHundredIsTheAnswer) {
  api_.set_route("/api/x", R"({"status": 404, "body": "nope"})");
  EXPECT_EQ(send(api_.url("/api/x")), "ok: nope");
  // One request in total: a 404 is passed on as an answer and no second route is tried.
  EXPECT_EQ(api_.requests().size(), 1u);
}

TEST_F(ApiRequestTest, FiveOhThreeThenTheTunnelsAnswerWithTheExactWarning) {
  start_rendezvous();
  // The list is used up in order: the HTTP attempt gets the 503, the relayed request the 200.
  api_.set_route("/api/x", R"([{"status": 503, "body": "busy"}, {"status": 200, "body": "ok"}])");
  EXPECT_EQ(send(api_.url("/api/x?q=1")), "ok: ok");
  EXPECT_EQ(log_.count(fallback_warning("/api/x", "Ok(503)")), 1u);
  EXPECT_TRUE(peer_->next_line_starting("relay ").has_value());
  // Two requests, one by each route, reached the same server.
  EXPECT_EQ(api_.requests().size(), 2u);
}

TEST_F(ApiRequestTest, RefusedHttpIsRenderedAsErrThenTunnelled) {
  start_rendezvous({"--relay", "error:relay down"});
  const std::uint16_t closed = trov_test::pick_free_port();
  config::store_option("api-server", "http://127.0.0.1:" + std::to_string(closed));
  // Without this, the address stored in SetUp could still be in use.
  ui_interface::ResetOptionsSnapshotForTesting();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/api/x";
  const std::string outcome = send(url);
  ASSERT_TRUE(outcome.starts_with("error: ")) << outcome;
  // Cuts the seven characters of "error: ". The rest is the HTTP error, returned although the
  // tunnel failed later, and the warning must quote the same text.
  const std::string http_error = outcome.substr(7);
  EXPECT_EQ(log_.count("HTTP POST to " + url + " failed or 5xx (result: Err(\"" + http_error +
                       "\")), trying TCP proxy fallback"),
            1u)
      << testing::PrintToString(log_.messages());
  EXPECT_EQ(log_.count("TCP proxy fallback also failed: TCP proxy error: relay down"), 1u);
}

// Each way the fallback can fail gives the warning and the HTTP outcome, the 503 body.
TEST_F(ApiRequestTest, FailedFallbackReturnsTheFiveOhThreeBody) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> table{
      {{"--relay", "close"}, "TCP proxy connection closed without response"},
      {{"--offer", "other-packet"}, std::string(kTunnelNotSecured)},
      {{"--relay", "other-packet"}, "Unexpected response from TCP proxy"}};
  for (const auto& [args, error] : table) {
    start_rendezvous(args);
    api_.set_route("/api/x", R"({"status": 503, "body": "busy"})");
    EXPECT_EQ(send(api_.url("/api/x")), "ok: busy") << error;
    // The capture spans all rows; the count stays at one because each row has its own error text.
    EXPECT_EQ(log_.count("TCP proxy fallback also failed: " + error), 1u) << error;
  }
}

TEST_F(ApiRequestTest, FallbackNotAllowedReturnsTheFiveOhThreeBody) {
  start_rendezvous({"--relay", "error:must not be reached"});
  api_.set_route("/api/x", R"({"status": 503, "body": "busy"})");
  // Another host than the API server's.
  EXPECT_EQ(send("http://localhost:" + std::to_string(api_.port()) + "/api/x"), "ok: busy");
  // The WebSocket route.
  config::store_option("allow-websocket", "Y");
  EXPECT_EQ(send(api_.url("/api/x")), "ok: busy");
  EXPECT_FALSE(log_.contains("trying TCP proxy fallback"));
  // Half a second without a line from the peer shows that neither request opened a tunnel.
  EXPECT_FALSE(peer_->next_line(std::chrono::milliseconds(500)).has_value());
}

TEST_F(ApiRequestTest, TunnelOnlyMakesNoHttpAttempt) {
  start_rendezvous();
  config::builtin_options().set("use-raw-tcp-for-api", "Y");
  api_.set_route("/api/x", R"({"status": 200, "body": "via tunnel"})");
  EXPECT_EQ(send(api_.url("/api/x")), "ok: via tunnel");
  EXPECT_TRUE(peer_->next_line_starting("relay ").has_value());
  // This one request came through the relay; a direct attempt would have made it two.
  EXPECT_EQ(api_.requests().size(), 1u);
  EXPECT_FALSE(log_.contains("trying TCP proxy fallback"));
}

TEST_F(ApiRequestTest, HeartbeatWarningsAreThrottledWithTheirCount) {
  start_rendezvous({"--relay", "error:down"});
  api_.set_route("/api/heartbeat", R"({"status": 503, "body": "busy"})");
  auto now = std::chrono::steady_clock::now();
  // The lambda reads the local time by reference, so adding to it moves the throttle clock without
  // waiting.
  SetApiThrottleClockForTesting([&] { return now; });
  const std::string warning = fallback_warning("/api/heartbeat", "Ok(503)");
  const std::string failed = "TCP proxy fallback also failed: TCP proxy error: down";
  EXPECT_EQ(send(api_.url("/api/heartbeat")), "ok: busy");
  now += std::chrono::seconds(10);
  EXPECT_EQ(send(api_.url("/api/heartbeat")), "ok: busy");
  // The second failure, 10 seconds after the first, is held back.
  EXPECT_EQ(log_.count(warning), 1u);
  EXPECT_EQ(log_.count(failed), 1u);
  now += std::chrono::seconds(600);
  EXPECT_EQ(send(api_.url("/api/heartbeat")), "ok: busy");
  // At 610 seconds the warning is logged again; x2 counts the one held back and this one. The
  // tunnel's own failure message is throttled in the same way.
  EXPECT_EQ(log_.count(warning + " (x2)"), 1u);
  EXPECT_EQ(log_.count(failed + " (x2)"), 1u);
}

}  // namespace
}  // namespace corvend_remote::common
