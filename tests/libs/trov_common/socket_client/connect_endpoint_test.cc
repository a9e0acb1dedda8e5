/*
 * Checks which transport connect_endpoint picks for a given endpoint text and that the resulting
 * stream works. Each case starts a plain WebSocket peer, a TLS one and a TCP echo server, puts
 * their ports into the text, sets the allow-websocket option and connects. WebRTC goes to a fake
 * dialer that records its argument; the other transports must echo a packet back. The outcome is
 * reduced to one string and compared with the table.
 */
#include "libs/trov_common/src/socket_client/connect_endpoint.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/verifier/system_roots.h"
#include "libs/trov_common/src/webrtc/dial.h"
#include "tests/libs/trov_common/config/config_test_env.h"
#include "tests/libs/trov_common/proxy/test_listeners.h"
#include "tests/libs/trov_common/webrtc/link_test_util.h"
#include "tests/peers/ws_peer/ws_peer.h"

namespace trov_common::socket_client {
namespace {

namespace asio = boost::asio;

struct DispatchCase {
  const char* name;
  std::string endpoint;  // {ws}, {ws-2}, {wss}, {tcp} and {tcp+2}... stand for the peers' ports
  const char* allow_websocket;
  std::string reached;  // "webrtc", "websocket", "tcp" or "error: <text>"
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// Replaces the first occurrence only and leaves the text alone if there is none, so every
// placeholder can be tried on every endpoint.
void replace(std::string& text, const std::string& from, const std::string& to) {
  if (const std::size_t at = text.find(from); at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
}

class ConnectEndpointTest : public config::testing::ConfigStoreTest,
                            public ::testing::WithParamInterface<DispatchCase> {
 protected:
  static void SetUpTestSuite() {
    // Written once for the suite, since the trust store override takes a path and each test's
    // SetUp uses the same file.
    bundle_ = new std::string(trov_test::test_certs().file("dispatch-bundle.crt"));
    trov_test::write_text_file(*bundle_, trov_test::test_certs().pem_text("ca"));
  }
  void SetUp() override {
    ConfigStoreTest::SetUp();
    verifier::SetSystemTrustStoreForTesting(*bundle_);
    // The lambda captures this fixture, so TearDown must remove it before the fixture is
    // destroyed.
    webrtc::SetWebRtcDialerForTesting(
        [this](std::string endpoint, std::uint64_t,
               bool relay_only) -> asio::awaitable<Result<webrtc::WebRtcLink>> {
          dialled_ = endpoint + (relay_only ? " relay" : "");
          co_return *fake_.link;
        });
  }
  void TearDown() override {
    webrtc::SetWebRtcDialerForTesting({});
    verifier::SetSystemTrustStoreForTesting("");
    ConfigStoreTest::TearDown();
  }

  static std::string* bundle_;
  webrtc::testing::FakeLink fake_;
  // Stays at this text unless the fake dialer runs, which shows that the other cases never reach
  // WebRTC.
  std::string dialled_ = "not dialled";
};
std::string* ConnectEndpointTest::bundle_ = nullptr;

TEST_P(ConnectEndpointTest, ReachesTheTransportTheTextNames) {
  const DispatchCase& c = GetParam();
  trov_test::WsPeer ws;
  trov_test::WsPeer wss("leaf");
  trov_test::EchoServer tcp;
  ASSERT_TRUE(ws.ok() && wss.ok()) << "the WebSocket peers did not start";
  config::override_options().set("allow-websocket", c.allow_websocket);
  std::string endpoint = c.endpoint;
  // A plain host:port is rewritten to a WebSocket URL with the port raised by 2, so naming the
  // peer's port minus 2 leads to the peer itself.
  replace(endpoint, "{ws-2}", std::to_string(ws.port() - 2));
  replace(endpoint, "{ws}", std::to_string(ws.port()));
  replace(endpoint, "{wss}", std::to_string(wss.port()));
  replace(endpoint, "{tcp+2}", std::to_string(tcp.port() + 2));
  replace(endpoint, "{tcp}", std::to_string(tcp.port()));

  const std::string reached = trov_test::run_on_loop([&]() -> asio::awaitable<std::string> {
    auto stream = co_await connect_endpoint(endpoint, 3000);
    if (!stream) co_return "error: " + stream.error().text();
    const auto& link = stream->link();
    // The fake link has no echoing peer, so this case ends before the probe is sent.
    if (std::holds_alternative<webrtc::WebRtcLink>(link)) co_return "webrtc";
    // A packet goes through and comes back, so the stream is connected to the peer named.
    const auto probe = rendezvous::RendezvousPacket::of(rendezvous::NatProbe{5, {}});
    if (!co_await stream::send_packet(*stream, probe)) co_return "send failed";
    auto back = co_await stream::next_within(*stream, 3000);
    if (!back || !*back) co_return "no echo";
    co_return std::holds_alternative<tcp::TcpLink>(link) ? "tcp" : "websocket";
  });
  EXPECT_EQ(reached, c.reached);
  // The dialer must get the endpoint text unchanged, and without " relay", so relay-only mode was
  // not requested.
  EXPECT_EQ(dialled_, c.reached == "webrtc" ? "webrtc://" : "not dialled");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectEndpointTest,
    ::testing::Values(
        DispatchCase{"WebRtcPrefixAlone", "webrtc://", "Y", "webrtc"},
        DispatchCase{"OneSlashIsNotWebRtc", "webrtc:/x", "Y", "error: invalid port value"},
        DispatchCase{"UpperCaseSchemeGoesToTcp", "WS://127.0.0.1:{ws}/", "N",
                     "error: invalid port value"},
        DispatchCase{"WsUrl", "ws://127.0.0.1:{ws}/ws/id", "N", "websocket"},
        DispatchCase{"WssUrl", "wss://localhost:{wss}/", "N", "websocket"},
        DispatchCase{"HostPortWithWebSocketOff", "127.0.0.1:{tcp}", "N", "tcp"},
        DispatchCase{"HostPortRewrittenToWs", "127.0.0.1:{ws-2}", "Y", "websocket"},
        // The rewritten URL's port has no server; the TCP listener is not tried instead.
        DispatchCase{"NoFallbackToTcp", "127.0.0.1:{tcp}", "Y",
                     "error: WebSocket error: Connection refused"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace trov_common::socket_client
