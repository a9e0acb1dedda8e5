// The JSON POST attempt chain: its order over the TLS choices, what it remembers, its
// warnings and their throttle, and the headers the server receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/http_post/http_post.h"
#include "src/trovs_http/http_client/http_client.h"
#include "tests/peers/api_server/api_server.h"
#include "tests/trovs_http/http_client/http_test_env.h"

namespace corvend_remote::common {
namespace {

namespace http = trovs_http::http_client;
namespace tls = trov_common::tls;
using http::testing::HttpTestEnv;
using http::testing::run_on_loop;
using tls::TlsType;
using trov_test::ApiServer;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Cases share one path: post() drives the whole attempt chain to its final result, then warnings()
// reads what the failed attempts logged on the way.
class PostChainTest : public HttpTestEnv {
 protected:
  void TearDown() override {
    // The installed clock outlives the case that set it. The heartbeat case's lambda refers to a
    // local variable of its test body, which is gone by now, so a later post calling that lambda
    // would read a dead variable.
    SetPostThrottleClockForTesting({});
    HttpTestEnv::TearDown();
  }
  trov_common::Result<http::HttpResponse> post(const std::string& url,
                                               std::optional<std::string> extra = std::nullopt) {
    // The key names the host whose TLS choice is looked up and remembered. It can differ from the
    // target: behind an https proxy, a plain target is keyed by the proxy.
    const std::string key = http::tls_key_url(url);
    return run_on_loop(
        poll_http_post_json(first_post_attempt(bytes(R"({"id":1})"), url, std::move(extra), key)));
  }
  // Filtering on target and level keeps other components' log lines out of the counts. Nothing is
  // cleared between posts, so the list grows through a case in logging order.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : log_.entries()) {
      if (e.target == kHttpPostLogTarget && e.level == trov_common::log::Level::Warn) {
        out.push_back(e.message);
      }
    }
    return out;
  }
  // Takes a port that was just found free, so connecting to it is refused. Each call picks again;
  // a case that needs the same URL twice must keep the string.
  static std::string refused_url(const std::string& path = "/api/x") {
    return "https://127.0.0.1:" + std::to_string(trov_test::pick_free_port()) + path;
  }
};

// Each tail announces the next attempt, not the one that failed: this one repeats the same TLS
// implementation with certificate checks off, and kPlatform moves on to the system's TLS with
// checks on again.
const char kDanger[] = ", try again, danger accept invalid cert";
const char kPlatform[] = ", try again with system-tls";

struct OrderCase {
  const char* name;
  bool insecure_option;
  bool self_signed_server;  // else nothing listens
  // One entry for each failed attempt that has a successor. The last failure comes back as the
  // error and logs no warning, so n failed attempts give n - 1 tails.
  std::vector<const char*> warning_tails;
  bool answers;
};

class OrderTable : public PostChainTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderTable, WalksTheChoicesInOrder) {
  const OrderCase& c = GetParam();
  if (c.insecure_option) set_option("allow-insecure-tls-fallback", "Y");
  const auto& certs = trov_test::test_certs();
  // Started in every row, but rows with self_signed_server false post to a different, unused port
  // and never reach it.
  ApiServer server(certs.pem("self"), certs.key("self"));
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/api/x", R"({"status": 200, "body": "{\"ok\":true}"})");
  const std::string url = c.self_signed_server ? server.url("/api/x") : refused_url();
  auto answer = post(url);
  const auto seen = warnings();
  // Must stop the case on a mismatch, because the loop below indexes warning_tails by the position
  // in seen.
  ASSERT_EQ(seen.size(), c.warning_tails.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Only the text around the transport's own reason is compared, as that reason differs between
    // a rejected certificate and a refused connection.
    EXPECT_TRUE(
        seen[i].starts_with("HTTP request failed: error sending request for url (" + url + "): "))
        << seen[i];
    EXPECT_TRUE(seen[i].ends_with(c.warning_tails[i])) << seen[i];
  }
  ASSERT_EQ(answer.has_value(), c.answers);
  if (c.answers) {
    EXPECT_EQ(answer->text(), "{\"ok\":true}");
    // The pair that worked is what gets stored: the built-in TLS with invalid certificates
    // accepted, reached on the second attempt.
    EXPECT_EQ(tls::cached_tls_type(url), TlsType::BuiltinTls);
    EXPECT_EQ(tls::cached_accept_invalid(url), true);
  } else {
    EXPECT_TRUE(answer.error().text().starts_with("error sending request for url (" + url + "): "))
        << answer.error().text();
    EXPECT_FALSE(tls::cached_tls_type(url));
  }
}

// With the option on and nobody listening, four attempts run: built-in strict, built-in accepting
// invalid, system strict, system accepting invalid. That leaves three warnings and an error. With
// the option off, the accepting steps drop out, leaving two attempts and one warning. The
// self-signed server answers at the second attempt when the option is on, so the system TLS is not
// tried.
INSTANTIATE_TEST_SUITE_P(
    Orders, OrderTable,
    ::testing::Values(
        OrderCase{"OptionOnSelfSigned", true, true, {kDanger}, true},
        OrderCase{"OptionOffSelfSigned", false, true, {kPlatform}, false},
        OrderCase{"OptionOnNobodyListens", true, false, {kDanger, kPlatform, kDanger}, false},
        OrderCase{"OptionOffNobodyListens", false, false, {kPlatform}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PostChainTest, AServerErrorIsAnAnswerAndIsRemembered) {
  const auto& certs = trov_test::test_certs();
  ApiServer server(certs.pem("leaf"), certs.key("leaf"));
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/api/x", R"({"status": 500, "body": "down"})");
  auto answer = post(server.url("/api/x"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->text(), "down");
  EXPECT_TRUE(warnings().empty());
  // A single request shows that status 500 ended the chain; only a failure to get any response
  // moves it on.
  EXPECT_EQ(server.requests().size(), 1u);
  // Looked up with "/" although the post went to "/api/x": the choice belongs to the host, not to
  // the path.
  EXPECT_EQ(tls::cached_tls_type(server.url("/")), TlsType::BuiltinTls);
  // The option is off: the flag is read as false whatever was stored.
  EXPECT_EQ(tls::cached_accept_invalid(server.url("/")), false);
}

// Without TLS there is no choice to vary, so even with the option on the first failure is also the
// last and is returned without a warning.
TEST_F(PostChainTest, PlainTargetGetsOneAttempt) {
  set_option("allow-insecure-tls-fallback", "Y");
  const std::string url = "http://127.0.0.1:" + std::to_string(trov_test::pick_free_port()) + "/";
  auto answer = post(url);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("error sending request for url (" + url + "): "));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PostChainTest, RememberedChoiceIsTriedAlone) {
  set_option("allow-insecure-tls-fallback", "Y");
  const auto& certs = trov_test::test_certs();
  ApiServer server(certs.pem("self"), certs.key("self"));
  ASSERT_TRUE(server.ok()) << server.error();
  // Has to be stored before the post, which reads it to pick its first attempt. Without it, the
  // option would let the chain reach the self-signed server by accepting its certificate.
  tls::remember_tls_choice(server.url("/"), TlsType::NativeTls, false);
  auto answer = post(server.url("/api/x"));
  ASSERT_FALSE(answer);
  // Shows that the attempt failed on verification and not on the connection.
  EXPECT_NE(answer.error().text().find("certificate"), std::string::npos) << answer.error().text();
  EXPECT_TRUE(warnings().empty());
  // Stored again only on success: the failed host keeps what it had.
  EXPECT_EQ(tls::cached_tls_type(server.url("/")), TlsType::NativeTls);
}

TEST_F(PostChainTest, PlainTargetThroughHttpsProxyIsKeyedByTheProxy) {
  trov_test::Tinyproxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  // Puts TLS in front of the plain proxy, so the hop to the proxy is encrypted while the target
  // URL stays http.
  trov_test::Stunnel front(proxy.port(), "leaf");
  ASSERT_TRUE(front.ok()) << front.log();
  ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/api/x", R"({"status": 200, "body": "proxied"})");
  const std::string proxy_text = "https://127.0.0.1:" + std::to_string(front.port());
  set_proxy(proxy_text);
  auto answer = post(server.url("/api/x"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->text(), "proxied");
  EXPECT_EQ(tls::cached_tls_type(proxy_text), TlsType::BuiltinTls);
  ASSERT_EQ(server.requests().size(), 1u);
  // The proxy adds Via, so one value proves that the request passed through it and did not go
  // straight to the server.
  EXPECT_EQ(server.requests()[0].header_values("Via").size(), 1u);
}

struct HeaderCase {
  const char* name;
  const char* extra;  // nullptr: none
  // An empty value list means the header must be absent. Headers not listed here are not checked.
  std::vector<std::pair<std::string, std::vector<std::string>>> expected;
};

class HeaderTable : public PostChainTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTable, ServerReceives) {
  ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/api/h", R"({"status": 200})");
  auto answer =
      post(server.url("/api/h"),
           GetParam().extra ? std::optional<std::string>(GetParam().extra) : std::nullopt);
  ASSERT_TRUE(answer) << answer.error().text();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"id":1})");
  for (const auto& [name, values] : GetParam().expected) {
    EXPECT_EQ(requests[0].header_values(name), values) << name;
  }
}

using V = std::vector<std::string>;
// An extra header is sent only if ": " splits it into exactly two parts. "Authorization:Bearer"
// gives one part and "X-A: b: c" gives three, so both are dropped while the post still succeeds.
// An extra Content-Type does not replace the JSON one: both arrive, the extra first.
INSTANTIATE_TEST_SUITE_P(
    ExtraHeaders, HeaderTable,
    ::testing::Values(
        HeaderCase{"None", nullptr, {{"Content-Type", V{"application/json"}}, {"Expect", V{}}}},
        HeaderCase{"OneSeparator",
                   "Authorization: Bearer t0k",
                   {{"Authorization", V{"Bearer t0k"}}, {"Content-Type", V{"application/json"}}}},
        HeaderCase{"NoSeparator",
                   "Authorization:Bearer",
                   {{"Authorization", V{}}, {"Content-Type", V{"application/json"}}}},
        HeaderCase{
            "TwoSeparators", "X-A: b: c", {{"X-A", V{}}, {"Content-Type", V{"application/json"}}}},
        HeaderCase{"ContentTypeSentBeside",
                   "Content-Type: text/plain",
                   {{"Content-Type", V{"text/plain", "application/json"}}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PostChainTest, HeartbeatWarningsAreThrottled) {
  auto now = std::chrono::steady_clock::now();
  // Captured by reference, so each `now +=` below moves the throttle's time without sleeping.
  SetPostThrottleClockForTesting([&now] { return now; });
  const std::string heartbeat = refused_url("/api/heartbeat");
  const std::string other = refused_url("/api/other");
  const std::string prefix = "HTTP request failed: error sending request for url (" + heartbeat;

  (void)post(heartbeat);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].starts_with(prefix));
  EXPECT_TRUE(warnings()[0].ends_with(kPlatform));

  // The option is off and the port refuses, so each post here fails twice and has one warning to
  // give. At 10 s the heartbeat's is held back and the count stays at 1; the two posts to the
  // other path raise it to 3.
  now += std::chrono::seconds(10);
  (void)post(heartbeat);
  EXPECT_EQ(warnings().size(), 1u);  // held back
  // Other paths are never held back.
  (void)post(other);
  (void)post(other);
  EXPECT_EQ(warnings().size(), 3u);

  now += std::chrono::seconds(600);
  (void)post(heartbeat);
  ASSERT_EQ(warnings().size(), 4u);
  EXPECT_TRUE(warnings()[3].starts_with(prefix));
  // At 610 s the path may warn again, and the suffix counts two: the warning held back at 10 s and
  // this one.
  EXPECT_TRUE(warnings()[3].ends_with(std::string(kPlatform) + " (x2)")) << warnings()[3];
}

}  // namespace
}  // namespace corvend_remote::common
