/*
 * Checks the bytes of a CONNECT request and the handling of a proxy's answer. The answer passes
 * two stages: a collector takes bytes until the head ends, breaks a limit or the stream closes,
 * and then check_connect_response judges the finished head. The run helper drives both stages, and
 * the table repeats each answer in several piece sizes, because the outcome must not depend on how
 * the network splits the bytes. What follows the head belongs to the tunnel and has to be left
 * over untouched.
 */
#include "libs/trov_common/src/proxy/http_connect.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace trov_common::proxy {
namespace {

TEST(ConnectRequest, GoldenBytes) {
  ProxyKind plain;
  EXPECT_EQ(build_connect_request(plain, "rs.example", 443),
            "CONNECT rs.example:443 HTTP/1.1\r\nHost: rs.example:443\r\n\r\n");
  ProxyKind with_auth;
  // Credentials add one Basic header holding the Base64 of name, colon and password: "u:p" becomes
  // "dTpw".
  with_auth.credentials = Credentials{"u", "p"};
  // The brackets of an IPv6 host stay in both the request line and the Host header, since they
  // separate the address from the port.
  EXPECT_EQ(build_connect_request(with_auth, "[2001:db8::1]", 21116),
            "CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
  with_auth.credentials = Credentials{"alice", "s3cret"};
  EXPECT_NE(build_connect_request(with_auth, "h", 1).find("Basic YWxpY2U6czNjcmV0\r\n"),
            std::string::npos);
}

// Feeds `response` in pieces of `step` bytes and reports the outcome and the leftover.
struct Outcome {
  std::string result;  // "ok" or the failure's display text; "more" when still waiting
  // Bytes after the head; stays empty unless the collector finished the head.
  std::string leftover;
};

Outcome run(const std::string& response, std::size_t step, bool then_eof) {
  HeadCollector collector;
  std::size_t at = 0;
  Outcome out;
  while (at < response.size() && collector.state() == HeadCollector::State::NeedMore) {
    const std::string_view piece = std::string_view(response).substr(at, step);
    const std::size_t taken = collector.feed(piece);
    at += taken;
    // Taking less than was offered means the head ended or failed inside this piece, so `at` now
    // points to the first byte the collector left alone.
    if (taken < piece.size()) break;
  }
  // A close matters only while the head is incomplete; after a finished head it belongs to the
  // tunnel.
  if (collector.state() == HeadCollector::State::NeedMore && then_eof) collector.end_of_stream();
  if (collector.state() == HeadCollector::State::Failed) {
    out.result = collector.failure().display();
    return out;
  }
  if (collector.state() == HeadCollector::State::NeedMore) {
    out.result = "more";
    return out;
  }
  EXPECT_LE(collector.head().size(), kMaxResponseHeadLength);
  auto checked = check_connect_response(collector.head());
  out.result = checked ? "ok" : checked.error().display();
  // Filled even when the status is refused, because it depends only on where the head ended.
  out.leftover = response.substr(at);
  return out;
}

struct ResponseCase {
  const char* name;
  std::string response;
  const char* result;
  const char* leftover;
};

// Googletest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ConnectResponseTest : public ::testing::TestWithParam<ResponseCase> {};

// Makes a 200 head with n header lines; the last CRLF adds the empty line that ends it. The table
// uses it on both sides of the header limit: 16 pass and 17 fail.
std::string headers(int n) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < n; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
  return out + "\r\n";
}

TEST_P(ConnectResponseTest, WholeAndInPieces) {
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
    SCOPED_TRACE(step);
    // The stream closes after the last byte, so an unfinished head is reported as an end of file
    // and not as "more".
    const Outcome out = run(GetParam().response, step, true);
    EXPECT_EQ(out.result, GetParam().result);
    EXPECT_EQ(out.leftover, GetParam().leftover);
  }
}

// The rows pin the exact error text, including which check wins. A folded line counts as a bad
// header name because it starts with a space, and a two-digit status is a bad status. The
// oversized answers hold more than 5000 bytes yet report 4097 for each piece size: the count stops
// at the byte that breaks the limit and does not give the total.
INSTANTIATE_TEST_SUITE_P(
    Heads, ConnectResponseTest,
    ::testing::Values(
        ResponseCase{"Ok11", "HTTP/1.1 200 Connection established\r\n\r\n", "ok", ""},
        ResponseCase{"Ok10WithHeaders",
                     "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n",
                     "ok", ""},
        ResponseCase{"NoReason", "HTTP/1.1 200\r\n\r\n", "ok", ""},
        ResponseCase{"LeftoversAreTheTunnel", "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-x\r\n", "ok",
                     "SSH-2.0-x\r\n"},
        ResponseCase{"Sixteen", headers(16), "ok", ""},
        ResponseCase{"Seventeen", headers(17), "HTTP parse error: too many headers", ""},
        ResponseCase{"Auth407",
                     "HTTP/1.0 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"tinyproxy\"\r\n\r\n",
                     "The HTTP code is not equal 200: 407", ""},
        ResponseCase{"Status204", "HTTP/1.1 204 No Content\r\n\r\n",
                     "The HTTP code is not equal 200: 204", ""},
        ResponseCase{"OnlyEmptyLines", "\r\n\r\n", "No HTTP code was found in the response", ""},
        ResponseCase{"Http2", "HTTP/2 200\r\n\r\n", "HTTP parse error: invalid HTTP version", ""},
        ResponseCase{"Garbage", "SSH-2.0-OpenSSH\r\n\r\n", "HTTP parse error: invalid HTTP version",
                     ""},
        ResponseCase{"ShortStatus", "HTTP/1.1 20\r\n\r\n",
                     "HTTP parse error: invalid response status", ""},
        ResponseCase{"ControlInReason", "HTTP/1.1 200 O\x01K\r\n\r\n",
                     "HTTP parse error: invalid response status", ""},
        ResponseCase{"SpaceBeforeColon", "HTTP/1.1 200 OK\r\nBad : x\r\n\r\n",
                     "HTTP parse error: invalid header name", ""},
        ResponseCase{"Folded", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n",
                     "HTTP parse error: invalid header name", ""},
        ResponseCase{"ControlInValue", "HTTP/1.1 200 OK\r\nA: b\x7F\r\n\r\n",
                     "HTTP parse error: invalid header value", ""},
        ResponseCase{"NotUtf8", "HTTP/1.1 200 \xFF\r\n\r\n",
                     "IO Error: stream did not contain valid UTF-8", ""},
        ResponseCase{"ClosedAtOnce", "", "The end of file is reached", ""},
        ResponseCase{"ClosedMidHead", "HTTP/1.1 200 OK\r\n", "The end of file is reached", ""},
        // LF-only heads never end; the limit or the close ends them.
        ResponseCase{"LfOnlyThenClose", "HTTP/1.1 200 OK\n\n", "The end of file is reached", ""},
        ResponseCase{"LfOnlyFlood", "HTTP/1.1 200 OK\n" + std::string(5000, '\n'),
                     "The maximum response header length is exceeded: 4097", ""},
        ResponseCase{"LongHeaderLine",
                     "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
                     "The maximum response header length is exceeded: 4097", ""}));

TEST(ConnectResponse, LongLineFailsBeforeItsEnd) {
  // The limit holds while the line is still arriving: no end of line is needed.
  HeadCollector collector;
  // These 20 bytes leave a header line open, so the flood below breaks the limit within a single
  // feed call.
  collector.feed("HTTP/1.1 200 OK\r\nX: ");
  const std::string flood(8192, 'a');
  const std::size_t taken = collector.feed(flood);
  ASSERT_EQ(collector.state(), HeadCollector::State::Failed);
  EXPECT_EQ(collector.failure().display(), "The maximum response header length is exceeded: 4097");
  // Bounds what the collector stores: one byte over the limit at most, however much it is offered.
  EXPECT_LE(collector.head().size(), kMaxResponseHeadLength + 1);
  EXPECT_LT(taken, flood.size());
}

TEST(ConnectResponse, ExactLimitIsAccepted) {
  std::string head = "HTTP/1.1 200 OK\r\nX: ";
  // The 4 is for the closing "\r\n\r\n". The opening takes 20 bytes, so the padding is the limit
  // minus 24 and the whole head is exactly as long as allowed.
  const std::size_t pad = kMaxResponseHeadLength - head.size() - 4;
  head += std::string(pad, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxResponseHeadLength);
  EXPECT_EQ(run(head, 8192, true).result, "ok");
  // Tunnel bytes arriving in the same piece do not count towards the limit of the head.
  EXPECT_EQ(run(head + "tail", 8192, true).leftover, "tail");
}

}  // namespace
}  // namespace trov_common::proxy
