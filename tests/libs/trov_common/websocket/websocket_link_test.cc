/*
 * Dials WebSocket links against local listeners and checks three things for each table row: the
 * result of the dial, what a scripted exchange on the link reports, and which warnings and errors
 * were logged. The test body starts the row's listener, builds the URL, runs dial and script on
 * one loop, then compares the collected text. Scripts are coroutines that turn sends and reads
 * into short strings, so a row states its expectation as plain text. The TLS caches and the system
 * trust store outlive a single case, so the fixture sets or clears them around each one.
 */
#include "libs/trov_common/src/websocket/websocket_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/tcp/session_key.h"
#include "libs/trov_common/src/tls/tls_cache.h"
#include "libs/trov_common/src/verifier/system_roots.h"
#include "tests/libs/trov_common/config/config_test_env.h"
#include "tests/libs/trov_common/proxy/test_listeners.h"
#include "tests/peers/ws_peer/ws_peer.h"

namespace trov_common::websocket {
namespace {

namespace asio = boost::asio;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Flattens the three results of a read into text. The outer optional must be tested first, since
// an empty one holds no result to look into: empty gives "absent" (the link has ended), a held
// error gives "error: ...", and a held frame gives "frame: " plus its payload.
std::string outcome(const tcp::NextFrame& next) {
  if (!next) return "absent";
  if (!*next) return "error: " + next->error().text();
  return "frame: " + std::string((*next)->as_string_view());
}

std::string status(const Status& s) { return s ? "sent" : "send error: " + s.error().text(); }

// The key is fixed, 7 in every byte, so each run seals and opens with the same key.
tcp::FrameCipher test_cipher() {
  std::array<std::uint8_t, tcp::kKeySize> key{};
  key.fill(7);
  return tcp::FrameCipher::single_key(tcp::SessionKey(key));
}

// Reads both TLS caches for the URL without dialling. Each half is printed on its own, with "none"
// for a missing entry, so a server that was accepted only with certificate checks off shows as
// "remembered: BuiltinTls true".
std::string remembered(const std::string& url) {
  const auto type = tls::cached_tls_type(url);
  const auto accept = tls::cached_accept_invalid(url);
  return "remembered: " + (type ? std::string(tls::tls_type_name(*type)) : "none") + " " +
         (accept ? (*accept ? "true" : "false") : "none");
}

// Selects what the URL points at. Plain, Leaf, SelfSigned and Legacy start a WsPeer with different
// settings, ClosedPort starts nothing and so gets a refused connection, while Silent and Hanging
// use listeners on which the dial runs into its deadline.
enum class Server { Plain, Leaf, SelfSigned, Legacy, ClosedPort, Silent, Hanging };

// What one case does on a dialled link; it sees the URL and the link.
using Script = std::function<asio::awaitable<std::vector<std::string>>(const std::string& url,
                                                                       WebSocketLink& link)>;

// One row of the table. In dial, after and records a trailing "*" turns the comparison into a
// prefix match, for texts whose tail is not pinned down here. The name is also read by the test
// body, where a ClosedPort row starting with "Plain" gets a "ws" URL.
struct LinkCase {
  const char* name;
  Server server;
  // Normally the path put after host and port, starting with "/". A value that starts with "ws"
  // replaces the whole URL.
  const char* path;
  const char* insecure_fallback;  // "allow-insecure-tls-fallback"
  std::uint64_t timeout_ms;
  std::string dial;                // "ok" or the dial's error text
  Script script;                   // run when the dial worked
  std::vector<std::string> after;  // what the script reported
  // The link's warning and error records, each cut before the URL.
  std::vector<std::string> records;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of a dump of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// Sends both messages before reading anything, so the replies have to queue and arrive in order.
// If a ping were handed out as a frame, it would take one of the two reads and shift the expected
// texts.
asio::awaitable<std::vector<std::string>> echo_twice(const std::string&, WebSocketLink& link) {
  std::vector<std::string> out;
  out.push_back(status(co_await ws_link_send(link, bytes("ping-then-echo"))));
  out.push_back(status(co_await ws_link_send(link, bytes("second"))));
  out.push_back(outcome(co_await ws_link_next(link)));
  out.push_back(outcome(co_await ws_link_next(link)));
  co_return out;
}

// Shows that the rule on text frames depends on when a frame is read, not on when it was asked
// for. The order matters: "text:after" is sent while the link has no cipher, so the command goes
// out in clear, and its reply is read once the cipher is set and is refused with kTextAfterKey.
// The sealed exchange after that shows that the refusal leaves the link usable.
asio::awaitable<std::vector<std::string>> text_around_key(const std::string&, WebSocketLink& link) {
  std::vector<std::string> out;
  co_await ws_link_send(link, bytes("text:before"));
  out.push_back(outcome(co_await ws_link_next(link)));
  co_await ws_link_send(link, bytes("text:after"));
  link.set_cipher(test_cipher());
  out.push_back(outcome(co_await ws_link_next(link)));
  // The peer echoes the sealed bytes, which open with the same key.
  out.push_back(status(co_await ws_link_send(link, bytes("sealed"))));
  out.push_back(outcome(co_await ws_link_next(link)));
  co_return out;
}

// The command is taken by value because a coroutine keeps its parameters in its own frame; a
// reference could dangle once the caller's string is gone. The link is a reference and must
// outlive the awaited coroutine, which holds because the test body awaits it while owning the
// link.
asio::awaitable<std::vector<std::string>> send_then_read(std::string command, int reads,
                                                         WebSocketLink& link) {
  std::vector<std::string> out;
  out.push_back(status(co_await ws_link_send(link, bytes(command))));
  for (int i = 0; i < reads; ++i) out.push_back(outcome(co_await ws_link_next(link)));
  co_return out;
}

// Builds a script that yields 1 + reads strings. With ("close", 2) these are the send status and
// two read outcomes, and the second read checks that an ended link stays ended.
Script command_then_reads(std::string command, int reads) {
  // The lambda is not a coroutine itself. It hands copies of its captures to send_then_read, so
  // the running coroutine does not refer back to the lambda object.
  return [command, reads](const std::string&, WebSocketLink& link) {
    return send_then_read(command, reads, link);
  };
}

// Fills the buffers towards a peer told to stop reading, until a send fails. It offers at most 256
// chunks of 1 MiB, 256 MiB in total, so the loop ends even if no send ever fails.
asio::awaitable<std::vector<std::string>> stall(const std::string&, WebSocketLink& link) {
  co_await ws_link_send(link, bytes("stall"));
  const std::vector<std::uint8_t> chunk(1 << 20, 'x');
  for (int i = 0; i < 256; ++i) {
    auto sent = co_await ws_link_send(link, chunk);
    if (!sent) {
      std::vector<std::string> out{status(sent)};
      // A read after the timed-out send must give "absent", which shows that the failed send ended
      // the link.
      out.push_back(outcome(co_await ws_link_next(link)));
      co_return out;
    }
  }
  // One string where the row expects two, so the size check in the test body fails and prints this
  // text.
  co_return std::vector<std::string>{"every send went out"};
}

// Dials again after the first dial: the remembered choice makes the second one quiet.
asio::awaitable<std::vector<std::string>> remembered_then_redial(const std::string& url,
                                                                 WebSocketLink&) {
  // Taken before the second dial, so it shows what the first dial stored.
  std::vector<std::string> out{remembered(url)};
  // Its records join the first dial's: a quiet redial adds none.
  auto again = co_await dial_ws_link(url, 3000);
  out.push_back(again ? "redial ok" : "redial: " + again.error().text());
  co_return out;
}

// The final error text is the same whichever TLS type was tried last, so the refused rows differ
// only in their records.
const std::string kRefused = "WebSocket error: Connection refused";
// The three warnings stop right where the URL begins, matching the cut made in the test body. With
// insecure fallback allowed, a refused dial logs kW2, kW3, kW1 and then the final error:
// BuiltinTls, BuiltinTls accepting invalid certificates, NativeTls, NativeTls accepting invalid
// certificates. Without it only kW3 and the final error remain, which is two attempts.
const std::string kW1 =
    "WARN WebSocket connection with NativeTls failed, retrying with NativeTls accepting invalid "
    "certificates: ";
const std::string kW2 =
    "WARN WebSocket connection with BuiltinTls failed, retrying with BuiltinTls accepting "
    "invalid certificates: ";
const std::string kW3 =
    "WARN WebSocket connection with BuiltinTls failed, retrying with NativeTls: ";
// The record for a chain that has run out; type names the last TLS type tried, or "Plain" for a
// "ws" URL.
std::string final_record(const char* type) {
  return std::string("ERROR WebSocket connection failed with tls_type ") + type + ": ";
}

class WebSocketLinkTest : public config::testing::ConfigStoreTest,
                          public ::testing::WithParamInterface<LinkCase> {
 protected:
  // Runs once before the first case, so the CA file exists by the time SetUp passes its path on.
  static void SetUpTestSuite() {
    // The injected platform store holds the test CA, as an administrator's root would.
    bundle_ = new std::string(trov_test::test_certs().file("ws-bundle.crt"));
    trov_test::write_text_file(*bundle_, trov_test::test_certs().pem_text("ca"));
  }
  // The base fixture goes first. The caches are cleared because a choice remembered from an
  // earlier case could change which attempts this one makes, and with them the expected records.
  void SetUp() override {
    ConfigStoreTest::SetUp();
    verifier::SetSystemTrustStoreForTesting(*bundle_);
    tls::clear_tls_caches();
  }
  // Undoes SetUp in reverse order, so later suites in the same process do not inherit this suite's
  // cache entries or its CA bundle.
  void TearDown() override {
    tls::clear_tls_caches();
    verifier::SetSystemTrustStoreForTesting("");
    ConfigStoreTest::TearDown();
  }
  static std::string* bundle_;
};
std::string* WebSocketLinkTest::bundle_ = nullptr;

TEST_P(WebSocketLinkTest, Dial) {
  const LinkCase& c = GetParam();
  // Must be set before the dial, as it decides whether the attempts that accept invalid
  // certificates take part.
  config::override_options().set("allow-insecure-tls-fallback", c.insecure_fallback);
  // Declared outside the switch so that the chosen listener lives until the end of the test. At
  // most one of the three is set, and none for ClosedPort.
  std::unique_ptr<trov_test::WsPeer> peer;
  std::unique_ptr<trov_test::SilentPeer> silent;
  std::unique_ptr<trov_test::FullBacklogListener> hanging;
  std::string url;
  switch (c.server) {
    case Server::Plain:
      peer = std::make_unique<trov_test::WsPeer>();
      break;
    case Server::Leaf:
      peer = std::make_unique<trov_test::WsPeer>("leaf");
      break;
    case Server::SelfSigned:
      peer = std::make_unique<trov_test::WsPeer>("self");
      break;
    case Server::Legacy:
      peer = std::make_unique<trov_test::WsPeer>("rsa", true);
      break;
    case Server::ClosedPort:
      url = "wss://127.0.0.1:" + std::to_string(trov_test::pick_free_port()) + c.path;
      break;
    case Server::Silent:
      silent = std::make_unique<trov_test::SilentPeer>();
      url = "wss://127.0.0.1:" + std::to_string(silent->port()) + c.path;
      break;
    case Server::Hanging:
      hanging = std::make_unique<trov_test::FullBacklogListener>();
      url = "ws://127.0.0.1:" + std::to_string(hanging->port()) + c.path;
      break;
  }
  if (peer) {
    ASSERT_TRUE(peer->ok()) << "the WebSocket peer did not start";
    url = peer->url(c.path);
  }
  if (std::string_view(c.path).starts_with("ws")) url = c.path;  // a whole URL
  // A plain closed-port case uses the "ws" scheme.
  if (c.server == Server::ClosedPort && std::string_view(c.name).starts_with("Plain")) {
    url.replace(0, 3, "ws");
  }

  // Created before the dial so that it sees the records of every attempt, including those of a
  // redial made by the script.
  log::CaptureForTesting capture;
  std::vector<std::string> after;
  // Runs to completion before anything is compared. The link is local to the coroutine, so the
  // script has to finish with it in here. When the dial fails, the script is skipped and "after"
  // stays empty, as such rows expect.
  std::string dialled = trov_test::run_on_loop([&]() -> asio::awaitable<std::string> {
    auto link = co_await dial_ws_link(url, c.timeout_ms);
    if (!link) co_return link.error().text();
    if (c.script) after = co_await c.script(url, *link);
    co_return "ok";
  });
  std::vector<std::string> records;
  for (const auto& e : capture.entries()) {
    // Levels grow towards less severe, so this keeps warnings and errors and drops the rest, along
    // with records from other log targets.
    if (e.target != kLogTarget || e.level > log::Level::Warn) continue;
    // The URL holds a port picked at run time, so the text from there on cannot be written in the
    // table. If a message does not contain the URL, find returns npos and substr keeps the whole
    // message.
    const std::size_t at = e.message.find(url);
    records.push_back(std::string(log::level_name(e.level)) + " " + e.message.substr(0, at));
  }
  // For "abc*" the star is dropped and only the prefix "abc" is compared; the loops below do the
  // same for script results and records.
  if (c.dial.ends_with("*")) {
    EXPECT_TRUE(dialled.starts_with(c.dial.substr(0, c.dial.size() - 1))) << dialled;
  } else {
    EXPECT_EQ(dialled, c.dial);
  }
  // ASSERT stops the test on a length mismatch, because the loop indexes both vectors with the
  // same i.
  ASSERT_EQ(after.size(), c.after.size()) << ::testing::PrintToString(after);
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (c.after[i].ends_with("*")) {
      EXPECT_TRUE(after[i].starts_with(c.after[i].substr(0, c.after[i].size() - 1))) << after[i];
    } else {
      EXPECT_EQ(after[i], c.after[i]);
    }
  }
  ASSERT_EQ(records.size(), c.records.size()) << ::testing::PrintToString(records);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (c.records[i].ends_with("*")) {
      EXPECT_TRUE(records[i].starts_with(c.records[i].substr(0, c.records[i].size() - 1)))
          << records[i];
    } else {
      EXPECT_EQ(records[i], c.records[i]);
    }
  }
  if (silent) {
    EXPECT_EQ(silent->accepted(), 1);  // one attempt, no fallback
  }
}

// Each row gives name, server, path, insecure fallback, timeout, dial result, script, script
// results and records. The rows show which failures start the fallback chain: a refused connection
// on "wss" does, while a passed deadline or a bad URL ends the dial with no record, even with "Y".
// For a self-signed server with "Y", BuiltinTls fails, kW2 is logged, the retry succeeds, and
// "BuiltinTls true" is remembered, so the redial adds no second kW2. The last argument names each
// test after its row, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, WebSocketLinkTest,
    ::testing::Values(
        LinkCase{"PingIsNeverSeen",
                 Server::Plain,
                 "/",
                 "",
                 3000,
                 "ok",
                 echo_twice,
                 {"sent", "sent", "frame: ping-then-echo", "frame: second"},
                 {}},
        LinkCase{"TextBeforeAndAfterTheKey",
                 Server::Plain,
                 "/",
                 "",
                 3000,
                 "ok",
                 text_around_key,
                 {"frame: before", "error: " + std::string(kTextAfterKey), "sent", "frame: sealed"},
                 {}},
        LinkCase{"CloseEndsAndSoDoesTheNextCall",
                 Server::Plain,
                 "/",
                 "",
                 3000,
                 "ok",
                 command_then_reads("close", 2),
                 {"sent", "absent", "absent"},
                 {}},
        LinkCase{"TcpEndWithoutCloseEnds",
                 Server::Plain,
                 "/",
                 "",
                 3000,
                 "ok",
                 command_then_reads("drop", 2),
                 {"sent", "absent", "absent"},
                 {}},
        LinkCase{"CloseInsideAMessageEnds",
                 Server::Plain,
                 "/",
                 "",
                 3000,
                 "ok",
                 command_then_reads("midclose", 2),
                 {"sent", "absent", "absent"},
                 {}},
        LinkCase{"MessageOver16MiBIsOneProtocolError",
                 Server::Plain,
                 "/",
                 "",
                 3000,
                 "ok",
                 command_then_reads("big", 2),
                 {"sent", "error: WebSocket protocol error: *", "absent"},
                 {"ERROR *"}},
        LinkCase{"MalformedFrameIsOneProtocolError",
                 Server::Plain,
                 "/",
                 "",
                 3000,
                 "ok",
                 command_then_reads("garbage", 2),
                 {"sent", "error: WebSocket protocol error: *", "absent"},
                 {"ERROR *"}},
        LinkCase{"StalledPeerMakesASendTimeOut",
                 Server::Plain,
                 "/",
                 "",
                 500,
                 "ok",
                 stall,
                 {"send error: deadline has elapsed", "absent"},
                 {}},
        LinkCase{"RedirectMayNotSupportWebSocket",
                 Server::Plain,
                 "/redirect",
                 "",
                 3000,
                 "WebSocket connection failed (HTTP error: 302 Found). The server may not "
                 "support WebSocket.",
                 nullptr,
                 {},
                 {final_record("Plain")}},
        LinkCase{"NotFoundIsAWebSocketError",
                 Server::Plain,
                 "/missing",
                 "",
                 3000,
                 "WebSocket error: HTTP error: 404 Not Found",
                 nullptr,
                 {},
                 {final_record("Plain")}},
        LinkCase{"PlainClosedPortMakesOneAttempt",
                 Server::ClosedPort,
                 "/",
                 "",
                 3000,
                 kRefused,
                 nullptr,
                 {},
                 {final_record("Plain")}},
        LinkCase{"ClosedPortRunsTheShortChain",
                 Server::ClosedPort,
                 "/",
                 "",
                 3000,
                 kRefused,
                 nullptr,
                 {},
                 {kW3, final_record("NativeTls")}},
        LinkCase{"ClosedPortRunsTheWholeChainWhenInsecureIsAllowed",
                 Server::ClosedPort,
                 "/",
                 "Y",
                 3000,
                 kRefused,
                 nullptr,
                 {},
                 {kW2, kW3, kW1, final_record("NativeTls")}},
        LinkCase{"SilentHostCostsOneAttempt",
                 Server::Silent,
                 "/",
                 "Y",
                 300,
                 "deadline has elapsed",
                 nullptr,
                 {},
                 {}},
        LinkCase{"HangingConnectCostsOneAttempt",
                 Server::Hanging,
                 "/",
                 "",
                 300,
                 "deadline has elapsed",
                 nullptr,
                 {},
                 {}},
        LinkCase{"EmptyHostFailsWithoutARetry",
                 Server::ClosedPort,
                 "ws:///ws/id",
                 "Y",
                 3000,
                 "URL error: empty host",
                 nullptr,
                 {},
                 {}},
        LinkCase{"ImpossiblePortFailsAtOnce",
                 Server::ClosedPort,
                 "ws://1.2.3.4:2147483649",
                 "",
                 3000,
                 "URL error: invalid port number",
                 nullptr,
                 {},
                 {}},
        LinkCase{"TrustedCertificateOnTheFirstAttempt",
                 Server::Leaf,
                 "/",
                 "",
                 3000,
                 "ok",
                 remembered_then_redial,
                 {"remembered: BuiltinTls false", "redial ok"},
                 {}},
        LinkCase{"LegacyServerFallsBackToNativeTlsAndIsRemembered",
                 Server::Legacy,
                 "/",
                 "",
                 3000,
                 "ok",
                 remembered_then_redial,
                 {"remembered: NativeTls false", "redial ok"},
                 {kW3}},
        LinkCase{"SelfSignedAcceptedAfterW2AndRemembered",
                 Server::SelfSigned,
                 "/",
                 "Y",
                 3000,
                 "ok",
                 remembered_then_redial,
                 {"remembered: BuiltinTls true", "redial ok"},
                 {kW2}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace trov_common::websocket
