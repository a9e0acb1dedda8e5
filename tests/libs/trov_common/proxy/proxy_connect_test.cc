/*
 * Runs connect_through_proxy against scripted peers and real proxy programs on loopback. Each
 * connection goes through connect_and_talk, which connects, may send, reads once and turns the
 * outcome into plain strings to compare. The HTTPS tests place stunnel in front of tinyproxy and a
 * counting forwarder in front of both, so they can also check how many attempts were made, what
 * was logged and which TLS choice was remembered. Those choices are shared state that outlives a
 * connection, so the HTTPS fixture clears them before and after each test.
 */
#include "libs/trov_common/src/proxy/proxy_connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/proxy/proxy_stream.h"
#include "libs/trov_common/src/tls/tls_cache.h"
#include "libs/trov_common/src/verifier/system_roots.h"
#include "tests/libs/trov_common/config/config_test_env.h"
#include "tests/libs/trov_common/proxy/test_listeners.h"
#include "tests/peers/net_peers/net_peers.h"

namespace trov_common::proxy {
namespace {

namespace asio = boost::asio;
using trov_test::run_on_loop;

// SOCKS5 takes a parsed socket address, while the other forms take "host:port" text, so only the
// field that fits the form is filled. The default of 5000 ms is for peers that answer; tests that
// expect a timeout pass a shorter one.
ProxyKind proxy_at(ProxyKind::Form form, std::uint16_t port, std::uint64_t timeout_ms = 5000) {
  ProxyKind p;
  p.form = form;
  p.timeout_ms = timeout_ms;
  if (form == ProxyKind::Form::Socks5) {
    p.address = SocketAddress(asio::ip::make_address("127.0.0.1"), port);
  } else {
    p.host = "127.0.0.1:" + std::to_string(port);
  }
  return p;
}

std::string target_at(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

struct Connected {
  std::string result;  // "ok" or the error text
  std::string echoed;  // what came back for "ping" (or the first bytes of the tunnel)
  // Our own end of the connection to the proxy; left at its default when connecting or sending
  // failed.
  SocketAddress local;
};

// Connects through `proxy`, sends `send` (when not empty) and reads what arrives first.
Connected connect_and_talk(const ProxyKind& proxy, const std::string& target,
                           const std::string& send = "ping",
                           std::optional<SocketAddress> local = std::nullopt) {
  // The lambda captures by reference, which works because run_on_loop gives back the coroutine's
  // result before this function returns.
  return run_on_loop([&]() -> asio::awaitable<Connected> {
    auto tunnel = co_await connect_through_proxy(proxy, target, local);
    if (!tunnel) co_return Connected{tunnel.error().message, "", {}};
    Connected out{"ok", "", tunnel->local_addr};
    // With nothing to send, the read below shows only what the other side sends unasked, such as
    // bytes that came right behind the proxy's answer.
    if (!send.empty()) {
      auto wrote = co_await write_all(
          *tunnel->stream, {reinterpret_cast<const std::uint8_t*>(send.data()), send.size()});
      if (!wrote) co_return Connected{"write: " + wrote.error().message, "", {}};
    }
    std::uint8_t buf[256];
    auto n = co_await tunnel->stream->read_some(buf);
    // A failed or ended read leaves `echoed` empty and keeps "ok": the tunnel was made, and its
    // later close is not a connect error. The "Established" row relies on this.
    if (n) out.echoed.assign(reinterpret_cast<char*>(buf), *n);
    co_return out;
  });
}

// --- HTTP CONNECT over a scripted peer ------------------------------------------------------

struct ExchangeCase {
  const char* name;
  std::string reply;
  const char* result;
  const char* first_bytes;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class ConnectExchangeTest : public ::testing::TestWithParam<ExchangeCase> {};

// The request is checked even in the rows that fail. One recorded head in each row shows that the
// request was sent once and that a bad answer does not lead to a retry.
TEST_P(ConnectExchangeTest, OverAScriptedPeer) {
  trov_test::ScriptedPeer peer(GetParam().reply);
  ProxyKind proxy = proxy_at(ProxyKind::Form::Http, peer.port());
  const Connected got = connect_and_talk(proxy, "rs.example:21116", "");
  EXPECT_EQ(got.result, GetParam().result);
  EXPECT_EQ(got.echoed, GetParam().first_bytes);
  ASSERT_EQ(peer.heads().size(), 1u);
  EXPECT_EQ(peer.heads()[0], "CONNECT rs.example:21116 HTTP/1.1\r\nHost: rs.example:21116\r\n\r\n");
}

// These rows repeat some head checks over a real socket, where the peer also closes. In
// "LeftoversFirst" the tunnel bytes come with the head, so the stream must hand out what was read
// too far before it reads the socket again.
INSTANTIATE_TEST_SUITE_P(
    Replies, ConnectExchangeTest,
    ::testing::Values(
        ExchangeCase{"Established", "HTTP/1.1 200 Connection established\r\n\r\n", "ok", ""},
        ExchangeCase{"LeftoversFirst", "HTTP/1.0 200 OK\r\nVia: x\r\n\r\nfirst-bytes", "ok",
                     "first-bytes"},
        ExchangeCase{"Refused407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                     "The HTTP code is not equal 200: 407", ""},
        ExchangeCase{"ClosedAtOnce", "", "The end of file is reached", ""},
        ExchangeCase{"LfOnly", "HTTP/1.1 200 OK\n\n", "The end of file is reached", ""},
        ExchangeCase{"Garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n",
                     "HTTP parse error: invalid HTTP version", ""},
        ExchangeCase{"OnlyBlankLines", "\r\n\r\n", "No HTTP code was found in the response", ""},
        ExchangeCase{"LongHeaderLine",
                     "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
                     "The maximum response header length is exceeded: 4097", ""},
        ExchangeCase{"NotUtf8", "HTTP/1.1 200 \xC0\xAF\r\n\r\n",
                     "IO Error: stream did not contain valid UTF-8", ""}));

TEST(ConnectExchange, LongLineFailsWithoutWaitingForItsEnd) {
  // The peer sends 5000 bytes of one header line and then holds the connection open.
  trov_test::ScriptedPeer peer("HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a'), false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_and_talk(proxy_at(ProxyKind::Form::Http, peer.port(), 3000), "h:1", "").result,
            "The maximum response header length is exceeded: 4097");
  // The error text already rules out the 3000 ms timeout; the time bound also shows that the
  // failure did not wait for the held connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ConnectExchange, SilentProxyTimesOut) {
  trov_test::SilentPeer peer;
  // No answer comes, so the 200 ms limit of the proxy settings is what ends the call.
  EXPECT_EQ(connect_and_talk(proxy_at(ProxyKind::Form::Http, peer.port(), 200), "h:1", "").result,
            "deadline has elapsed");
}

TEST(ConnectExchange, BadDestinationOpensNoConnection) {
  trov_test::SilentPeer peer;
  EXPECT_EQ(connect_and_talk(proxy_at(ProxyKind::Form::Http, peer.port()), "no-port", "").result,
            "Target parse error: Target address is invalid: invalid address format");
  // The target is parsed before anything is dialled, so the peer must not have seen a connection.
  EXPECT_EQ(peer.accepted(), 0);
}

TEST(ConnectExchange, RefusedProxyIsAnOsError) {
  // Nothing is started on this port, so the system refuses the connection and its own error text
  // must come through unchanged.
  const std::uint16_t dead = trov_test::pick_free_port();
  EXPECT_EQ(connect_and_talk(proxy_at(ProxyKind::Form::Http, dead), "h:1", "").result,
            "Connection refused");
}

// --- tinyproxy ---------------------------------------------------------------------------

TEST(Tinyproxy, CarriesBytesWithAndWithoutAuthentication) {
  // The echo server sits behind the proxy, so "ping" comes back only if the tunnel carries bytes
  // both ways.
  trov_test::EchoServer echo;
  trov_test::Tinyproxy open_proxy;
  ASSERT_TRUE(open_proxy.ok()) << open_proxy.log();
  EXPECT_EQ(
      connect_and_talk(proxy_at(ProxyKind::Form::Http, open_proxy.port()), target_at(echo.port()))
          .echoed,
      "ping");

  trov_test::Tinyproxy guarded(trov_test::PeerCredentials{"alice", "s3cret"});
  ASSERT_TRUE(guarded.ok()) << guarded.log();
  ProxyKind proxy = proxy_at(ProxyKind::Form::Http, guarded.port());
  // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
  EXPECT_EQ(connect_and_talk(proxy, target_at(echo.port())).result,
            "The HTTP code is not equal 200: 407");
  proxy.credentials = Credentials{"alice", "wrong"};
  EXPECT_EQ(connect_and_talk(proxy, target_at(echo.port())).result,
            "The HTTP code is not equal 200: 401");
  // The same proxy object is used again after two refusals, so a failed login must not affect the
  // next attempt.
  proxy.credentials = Credentials{"alice", "s3cret"};
  const Connected ok = connect_and_talk(proxy, target_at(echo.port()));
  EXPECT_EQ(ok.result, "ok");
  EXPECT_EQ(ok.echoed, "ping");
  // This is the address used towards the proxy, which is reached over 127.0.0.1.
  EXPECT_TRUE(ok.local.address().is_loopback());
}

// --- SOCKS5 with microsocks ----------------------------------------------------------------

TEST(Microsocks, ReachesDomainIpv4AndIpv6Targets) {
  trov_test::EchoServer echo4;
  trov_test::EchoServer echo6(true);
  trov_test::Microsocks socks;
  ASSERT_TRUE(socks.ok()) << socks.log();
  const ProxyKind proxy = proxy_at(ProxyKind::Form::Socks5, socks.port());
  EXPECT_EQ(connect_and_talk(proxy, target_at(echo4.port())).echoed, "ping");
  // The brackets are needed: without them the last colon of the address could not be told from the
  // one before the port.
  EXPECT_EQ(connect_and_talk(proxy, "[::1]:" + std::to_string(echo6.port())).echoed, "ping");
  // The proxy resolves the name; a Debian "localhost" may have only one address, so the IPv4
  // echo server is reached through the name's IPv4 answer or not at all.
  const Connected by_name = connect_and_talk(proxy, "localhost:" + std::to_string(echo4.port()));
  if (by_name.result == "ok") {
    EXPECT_EQ(by_name.echoed, "ping");
  } else {
    // A refusal is accepted only when it comes from the SOCKS5 server; a lookup error on our side
    // would mean that the name was not passed on.
    EXPECT_NE(by_name.result.find("SOCKS5 server replied"), std::string::npos) << by_name.result;
  }
}

TEST(Microsocks, AuthenticationOutcomes) {
  trov_test::EchoServer echo;
  trov_test::Microsocks socks(trov_test::PeerCredentials{"alice", "s3cret"});
  ASSERT_TRUE(socks.ok()) << socks.log();
  ProxyKind proxy = proxy_at(ProxyKind::Form::Socks5, socks.port());
  // Without credentials only the method without a login can be offered, and a server that wants a
  // password refuses it before any name is sent.
  EXPECT_EQ(connect_and_talk(proxy, target_at(echo.port())).result,
            "SOCKS5 server accepts none of the offered methods");
  proxy.credentials = Credentials{"alice", "wrong"};
  EXPECT_EQ(connect_and_talk(proxy, target_at(echo.port())).result,
            "SOCKS5 server refused the user name or password");
  // SOCKS5 sends the length of the user name in one byte, so 300 does not fit. It has to fail as
  // an error and not be cut to 255 bytes.
  proxy.credentials = Credentials{std::string(300, 'u'), "s3cret"};
  EXPECT_EQ(connect_and_talk(proxy, target_at(echo.port())).result,
            "SOCKS5 user name must be 1 to 255 bytes long");
  proxy.credentials = Credentials{"alice", "s3cret"};
  EXPECT_EQ(connect_and_talk(proxy, target_at(echo.port())).echoed, "ping");
}

// Sends `bytes` as soon as a client connects, then closes its side when `close_after`, and
// drains.
class BytesPeer : public trov_test::Listener {
 public:
  // `bytes` is moved into the handler, which therefore owns the script for as long as the listener
  // can call it.
  BytesPeer(std::string bytes, bool close_after)
      : Listener([bytes = std::move(bytes), close_after](int c) {
          trov_test::write_all_fd(c, bytes);
          // Only the sending side is closed: the client sees the end of the stream, while what it
          // still sends is read below. A full close with unread data could cause a reset and lose
          // the scripted answer.
          if (close_after) ::shutdown(c, SHUT_WR);
          char buf[256];
          // Reading until the client leaves keeps the connection open, so a script without
          // `close_after` makes the client wait instead of seeing a close.
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
        }) {}
};

struct HostileCase {
  const char* name;
  std::string bytes;
  const char* result;
  bool close_after = false;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class Socks5HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Socks5HostileTest, EndsInAClearError) {
  // The scripts are written without reading the request, so messages of two handshake steps can
  // arrive together and the client has to separate them by their own lengths. The 500 ms timeout
  // is the expected end only for "HangsAfterMethod"; the other rows must fail for their own
  // reason.
  BytesPeer peer(GetParam().bytes, GetParam().close_after);
  EXPECT_EQ(connect_and_talk(proxy_at(ProxyKind::Form::Socks5, peer.port(), 500), "h.example:1", "")
                .result,
            GetParam().result);
}

// The explicit lengths are needed because the scripts contain zero bytes: std::string("\x05\x00")
// would stop at the zero and hold one byte instead of two. The escapes in "Refused" are written as
// separate \0 for the same count of 12.
INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5HostileTest,
    ::testing::Values(
        HostileCase{"Socks4Answer", std::string("\x00\x5a", 2), "SOCKS5 server answered version 0"},
        HostileCase{"UnofferedMethod", std::string("\x05\x02", 2),
                    "SOCKS5 server requires a user name and password, and none is configured"},
        HostileCase{"BadAddressType", std::string("\x05\x00\x05\x00\x00\x09\x00", 7),
                    "SOCKS5 reply has an unknown address type 9"},
        HostileCase{"ClosedMidReply", std::string("\x05\x00\x05\x00\x00\x01\x7f", 7),
                    "SOCKS5 server closed the connection during the handshake", true},
        HostileCase{"Refused", std::string("\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0", 12),
                    "SOCKS5 server replied: connection refused"},
        HostileCase{"HangsAfterMethod", std::string("\x05\x00", 2), "deadline has elapsed"}));

// --- HTTPS proxy chain with stunnel --------------------------------------------------------

class HttpsProxyTest : public config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    // A choice left by an earlier test would change which TLS stack is tried first, and with it
    // the number of connections.
    tls::clear_tls_caches();
    const std::string bundle = trov_test::test_certs().file("https_bundle.crt");
    // The bundle has to be written before the trust store is pointed at it.
    trov_test::write_text_file(bundle, trov_test::test_certs().pem_text("ca"));
    verifier::SetSystemTrustStoreForTesting(bundle);
  }
  void TearDown() override {
    verifier::SetSystemTrustStoreForTesting("");
    tls::clear_tls_caches();
    // The base goes last, in the reverse order of SetUp.
    ConfigStoreTest::TearDown();
  }
};

struct ChainCase {
  const char* name;
  const char* cert;
  // Handed to Stunnel. The rows that set it connect with NativeTls and fail with BuiltinTls.
  bool legacy;
  bool fallback_option;  // "allow-insecure-tls-fallback" = "Y"
  int remembered;        // -1 none, else a TlsType value remembered before
  bool remembered_accept;
  const char* result;                // "ok" or a fragment of the error
  // A failed TLS handshake spoils its TCP connection, so each further attempt needs a new one and
  // this number equals the attempts made.
  int connections;                   // TCP connections the proxy saw
  std::vector<std::string> records;  // warn/error records, in order
  int remembered_after;              // -1 none
  // Compared only when remembered_after is not -1.
  bool remembered_accept_after;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class HttpsChainTest : public HttpsProxyTest, public ::testing::WithParamInterface<ChainCase> {};

constexpr char kW1[] =
    "Falling back to BuiltinTls accepting invalid certificates for the HTTPS proxy server";
constexpr char kW2[] = "Falling back to NativeTls for the HTTPS proxy server";

TEST_P(HttpsChainTest, AttemptsResultAndRememberedChoice) {
  const ChainCase& c = GetParam();
  trov_test::EchoServer echo;
  trov_test::Tinyproxy http;
  ASSERT_TRUE(http.ok());
  trov_test::Stunnel front(http.port(), c.cert, c.legacy);
  ASSERT_TRUE(front.ok()) << front.log();
  // The path is client, counter, stunnel, tinyproxy, echo server. The client dials the counter, so
  // each attempt is counted before TLS begins.
  trov_test::CountingForwarder counter(front.port());
  if (c.fallback_option) config::override_options().set("allow-insecure-tls-fallback", "Y");
  const ProxyKind proxy = proxy_at(ProxyKind::Form::Https, counter.port());
  // The key for remembered choices. It is built from the counter's port because that is the proxy
  // address the client knows; a different key would leave the seeded choice unnoticed.
  const std::string url = "https://" + proxy_authority(proxy);
  if (c.remembered >= 0) {
    tls::remember_tls_choice(url, static_cast<tls::TlsType>(c.remembered), c.remembered_accept);
  }

  // Capture starts after the peers are up and the choice is seeded, so the entries come from the
  // connection and not from the setup.
  log::CaptureForTesting capture;
  const Connected got = connect_and_talk(proxy, target_at(echo.port()));
  if (std::string(c.result) == "ok") {
    EXPECT_EQ(got.result, "ok");
    EXPECT_EQ(got.echoed, "ping");
  } else {
    EXPECT_NE(got.result.find(c.result), std::string::npos) << got.result;
  }
  EXPECT_EQ(counter.accepted(), c.connections);
  std::vector<std::string> records;
  for (const auto& e : capture.entries()) {
    // Lower levels are more severe, so this keeps warnings and errors. The target check drops
    // records from other modules.
    if (e.level <= log::Level::Warn && e.target == "trov_common::proxy")
      records.push_back(e.message);
  }
  EXPECT_EQ(records, c.records);
  const auto type = tls::cached_tls_type(url);
  if (c.remembered_after < 0) {
    EXPECT_FALSE(type.has_value());
  } else {
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(static_cast<int>(*type), c.remembered_after);
    // Set only now, when the connection is finished, so it can affect this lookup but not the
    // attempts checked above.
    config::override_options().set("allow-insecure-tls-fallback", "Y");
    EXPECT_EQ(tls::cached_accept_invalid(url), c.remembered_accept_after);
  }
}

constexpr int kNone = -1;
constexpr int kNative = static_cast<int>(tls::TlsType::NativeTls);
constexpr int kBuiltin = static_cast<int>(tls::TlsType::BuiltinTls);
// Only the start is fixed, since the rest of the message carries the error of the TLS library.
const std::string kE1Prefix = "Failed to connect to the HTTPS proxy server: IoError(";

// With nothing remembered, BuiltinTls goes first. If it fails, the option decides the second
// attempt: on means BuiltinTls again, accepting invalid certificates (kW1); off means NativeTls
// (kW2), which still verifies. So a self-signed certificate with the option off fails twice and
// leaves nothing remembered. In the rows with a remembered choice, that choice is the only
// attempt: one connection, no records, and it stays remembered even when it fails, as in
// "WrongHostOptionOffRememberedNative".
INSTANTIATE_TEST_SUITE_P(
    Chains, HttpsChainTest,
    ::testing::Values(
        ChainCase{"TrustedLeaf", "leaf", false, false, kNone, false, "ok", 1, {}, kBuiltin, false},
        ChainCase{"SelfSignedOptionOff",
                  "self",
                  false,
                  false,
                  kNone,
                  false,
                  "The native tls error: certificate verify failed",
                  2,
                  {kW2},
                  kNone,
                  false},
        ChainCase{"SelfSignedOptionOn",
                  "self",
                  false,
                  true,
                  kNone,
                  false,
                  "ok",
                  2,
                  {kW1},
                  kBuiltin,
                  true},
        ChainCase{"SelfSignedRememberedAccepting",
                  "self",
                  false,
                  true,
                  kBuiltin,
                  true,
                  "ok",
                  1,
                  {},
                  kBuiltin,
                  true},
        ChainCase{"LegacyReachesNativeOnly",
                  "rsa",
                  true,
                  false,
                  kNone,
                  false,
                  "ok",
                  2,
                  {kW2},
                  kNative,
                  false},
        ChainCase{"LegacyRememberedNative",
                  "rsa",
                  true,
                  false,
                  kNative,
                  false,
                  "ok",
                  1,
                  {},
                  kNative,
                  false},
        ChainCase{"ExpiredOptionOn",
                  "expired",
                  false,
                  true,
                  kNone,
                  false,
                  "ok",
                  2,
                  {kW1},
                  kBuiltin,
                  true},
        ChainCase{"WrongHostOptionOffRememberedNative",
                  "wrong",
                  false,
                  false,
                  kNative,
                  false,
                  "The native tls error: certificate verify failed",
                  1,
                  {},
                  kNative,
                  false}));

TEST_F(HttpsProxyTest, RememberedBuiltinThatNowFailsLogsOneErrorAndNoFallback) {
  trov_test::Tinyproxy http;
  ASSERT_TRUE(http.ok());
  trov_test::Stunnel front(http.port(), "self");
  ASSERT_TRUE(front.ok());
  trov_test::CountingForwarder counter(front.port());
  const ProxyKind proxy = proxy_at(ProxyKind::Form::Https, counter.port());
  // Seeds BuiltinTls without accepting invalid certificates, a choice that cannot work with the
  // self-signed certificate in front.
  tls::remember_tls_choice("https://" + proxy_authority(proxy), tls::TlsType::BuiltinTls, false);
  log::CaptureForTesting capture;
  // The target is not reached, because the TLS handshake with the proxy fails first; so no echo
  // server is needed.
  const Connected got = connect_and_talk(proxy, "127.0.0.1:9");
  EXPECT_NE(got.result.find("certificate verify failed"), std::string::npos) << got.result;
  // One connection shows that a failed remembered choice did not move on to NativeTls, unlike a
  // first contact with the same certificate.
  EXPECT_EQ(counter.accepted(), 1);
  std::vector<std::string> records;
  for (const auto& e : capture.entries()) {
    // No target filter here: a warning from any module would break the count of one.
    if (e.level <= log::Level::Warn) records.push_back(e.message);
  }
  ASSERT_EQ(records.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the whole message.
  EXPECT_EQ(records[0].rfind(kE1Prefix, 0), 0u) << records[0];
  EXPECT_EQ(records[0].back(), '.');
}

TEST_F(HttpsProxyTest, SilentTlsTimesOutWithoutAnotherStack) {
  trov_test::SilentPeer silent;
  // The option would allow a second attempt after a certificate failure, which makes the single
  // connection below meaningful: a timeout must end the call and not start a fallback.
  config::override_options().set("allow-insecure-tls-fallback", "Y");
  log::CaptureForTesting capture;
  const Connected got =
      connect_and_talk(proxy_at(ProxyKind::Form::Https, silent.port(), 300), "127.0.0.1:9");
  EXPECT_EQ(got.result, "deadline has elapsed");
  EXPECT_EQ(silent.accepted(), 1);
  // Higher levels are less severe, so this demands that neither a warning nor an error was logged.
  for (const auto& e : capture.entries()) EXPECT_GT(e.level, log::Level::Warn) << e.message;
}

TEST_F(HttpsProxyTest, AfterAFallbackTheLocalAddressIsTheTunnelsConnection) {
  trov_test::EchoServer echo;
  trov_test::Tinyproxy http;
  ASSERT_TRUE(http.ok());
  // This setup makes BuiltinTls fail and NativeTls succeed, which forces exactly one fallback.
  trov_test::Stunnel front(http.port(), "rsa", true);
  ASSERT_TRUE(front.ok());
  trov_test::CountingForwarder counter(front.port());
  const Connected got =
      connect_and_talk(proxy_at(ProxyKind::Form::Https, counter.port()), target_at(echo.port()));
  ASSERT_EQ(got.result, "ok");
  const auto ports = counter.peer_ports();
  ASSERT_EQ(ports.size(), 2u);
  // Index 0 is the abandoned first attempt and index 1 the connection that carries the tunnel. An
  // address kept from before the fallback would match ports[0] and fail here.
  EXPECT_EQ(got.local.port(), ports[1]);
}

}  // namespace
}  // namespace trov_common::proxy
