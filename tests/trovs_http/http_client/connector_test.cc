// The blocking connector's walk over the TLS choices against the test API server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/trovs_http/http_client/http_client.h"
#include "tests/peers/api_server/api_server.h"
#include "tests/trovs_http/http_client/http_test_env.h"

namespace corvend_remote::trovs_http::http_client {
namespace {

using testing::HttpTestEnv;
using trov_common::log::Level;
using trov_test::ApiServer;
namespace tls = trov_common::tls;

// Each test runs connect_with_tls_fallback and judges it by three things: the client it returns,
// the lines it logs under kLogTarget, and the TLS choice left in the cache. Some tests use a live
// server, where the walk ends at the first answer; the table uses a port nobody listens on, so the
// walk runs through its choices to the last. The returned client is compared with one built
// directly by build_blocking_http_client, which shows the TLS type and the certificate setting
// that were settled on.
class ConnectorTest : public HttpTestEnv {
 protected:
  // The connector's own lines, "LEVEL message".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : log_.entries()) {
      if (e.target == kLogTarget) {
        out.push_back(std::string(trov_common::log::level_name(e.level)) + " " + e.message);
      }
    }
    return out;
  }
  static std::string refused_url() {
    // The port was free a moment ago and nothing is started on it, so a connection is refused at
    // once and the error does not depend on TLS.
    return "https://127.0.0.1:" + std::to_string(trov_test::pick_free_port()) + "/";
  }
};

TEST_F(ConnectorTest, KnownChoiceReturnsWithoutTraffic) {
  ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // The choice is passed as known and accepting invalid certificates is already decided as true,
  // so there is nothing to probe. The expected client takes that true, not the false passed as the
  // initial value.
  const HttpClient client = connect_with_tls_fallback(server.url("/"), server.url("/"),
                                                      TlsType::NativeTls, true, true, false);
  EXPECT_EQ(client, build_blocking_http_client(TlsType::NativeTls, true));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(ConnectorTest, AnyStatusCountsAsConnectedAndIsRemembered) {
  const auto& certs = trov_test::test_certs();
  ApiServer server(certs.pem("leaf"), certs.key("leaf"));
  ASSERT_TRUE(server.ok()) << server.error();
  // Status 500 shows that the walk only needs an answer: reaching the server proves the TLS
  // choice, whatever the server says.
  server.set_script(R"({"default": {"status": 500}})");
  const std::string url = server.url("/probe");
  const HttpClient client =
      connect_with_tls_fallback(url, url, TlsType::BuiltinTls, false, false, false);
  EXPECT_EQ(client, build_blocking_http_client(TlsType::BuiltinTls, false));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO Successfully connected to server " + url +
                                              " with BuiltinTls"});
  EXPECT_EQ(tls::cached_tls_type(url), TlsType::BuiltinTls);
}

TEST_F(ConnectorTest, SelfSignedServerIsReachedByAcceptingInvalidCertificates) {
  set_option("allow-insecure-tls-fallback", "Y");
  const auto& certs = trov_test::test_certs();
  ApiServer server(certs.pem("self"), certs.key("self"));
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string url = server.url("/");
  // Both certificate flags are absent, which leaves the question open. The first try verifies and
  // fails on the self-signed certificate; the second keeps the same back end but accepts invalid
  // certificates and gets through.
  const HttpClient client =
      connect_with_tls_fallback(url, url, TlsType::BuiltinTls, false, std::nullopt, std::nullopt);
  EXPECT_EQ(client, build_blocking_http_client(TlsType::BuiltinTls, true));
  const auto seen = lines();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("WARN Failed to connect to server " + url +
                                  " with builtin-tls: error sending request for url (" + url +
                                  "): "));
  EXPECT_TRUE(seen[0].ends_with(", trying accept invalid cert"));
  // Success lines use the type's name, BuiltinTls, while the warning before a retry uses the back
  // end's label, builtin-tls. The table below relies on the same difference.
  EXPECT_EQ(seen[1], "INFO Successfully connected to server " + url + " with BuiltinTls");
  EXPECT_EQ(tls::cached_tls_type(url), TlsType::BuiltinTls);
  EXPECT_EQ(tls::cached_accept_invalid(url), true);
}

struct WalkCase {
  const char* name;
  // Absent lets the walk add a try that accepts invalid certificates; false rules that try out.
  std::optional<bool> flags;  // accept_invalid and initial_accept_invalid
  bool choice_known;
  TlsType start;
  // The walk's lines, each as (level, the back end or type it names, what follows).
  std::vector<std::string> expected;
};

// ConnectorTest is already a gtest fixture, so only the parameter interface is mixed in;
// TestWithParam would bring in a second Test base.
class WalkTable : public ConnectorTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkTable, FollowsTheOrderToTheLastChoice) {
  const WalkCase& c = GetParam();
  const std::string url = refused_url();
  // The key differs from the URL on purpose: log lines must name the key as the server, while the
  // error text inside them names the URL actually requested.
  const std::string key = "https://key.example:1/";
  (void)connect_with_tls_fallback(url, key, c.start, c.choice_known, c.flags, c.flags);
  const auto seen = lines();
  ASSERT_EQ(seen.size(), c.expected.size());
  const std::string error = "error sending request for url (" + url + "): ";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i]);
    const std::string& want = c.expected[i];
    // An expected line has three parts split by bars. For "WARN Failed to connect to server
    // |builtin-tls: |, trying system-tls" the line must start with the first part, the key, " with
    // " and "builtin-tls: ", and must end with ", trying system-tls". The error between them is
    // only searched for, since its cause varies.
    const std::size_t bar = want.find('|');
    EXPECT_TRUE(seen[i].starts_with(want.substr(0, bar) + key + " with " +
                                    want.substr(bar + 1, want.find('|', bar + 1) - bar - 1)));
    EXPECT_NE(seen[i].find(error), std::string::npos);
    EXPECT_TRUE(seen[i].ends_with(want.substr(want.rfind('|') + 1)));
  }
  // A walk that never connects must leave no choice in the cache for this key.
  EXPECT_FALSE(tls::cached_tls_type(key));
}

const char kWarn[] = "WARN Failed to connect to server ";
const char kError[] = "ERROR Failed to connect to server ";
std::string w(const char* label, const char* tail) {
  return std::string(kWarn) + "|" + label + ": |" + tail;
}
std::string e(const char* type) { return std::string(kError) + "|" + type + ", err: |."; }

// With flags absent and nothing known, the order is built-in verifying, built-in accepting, native
// verifying, native accepting. A known choice removes the change of back end but keeps the
// accepting retry, so two tries remain. In each row the final failure is the only ERROR line.
INSTANTIATE_TEST_SUITE_P(
    Walks, WalkTable,
    ::testing::Values(
        WalkCase{"FlagsAbsentTriesFour",
                 std::nullopt,
                 false,
                 TlsType::BuiltinTls,
                 {w("builtin-tls", ", trying accept invalid cert"),
                  w("builtin-tls", ", trying system-tls"),
                  w("system-tls", ", trying accept invalid cert"), e("NativeTls")}},
        WalkCase{"FlagsFalseTriesTwo",
                 false,
                 false,
                 TlsType::BuiltinTls,
                 {w("builtin-tls", ", trying system-tls"), e("NativeTls")}},
        WalkCase{"KnownBuiltinStays",
                 std::nullopt,
                 true,
                 TlsType::BuiltinTls,
                 {w("builtin-tls", ", trying accept invalid cert"), e("BuiltinTls")}},
        WalkCase{"NativeNeverFallsBack", false, false, TlsType::NativeTls, {e("NativeTls")}},
        WalkCase{"PlainIsTheOnlyTry", false, false, TlsType::Plain, {e("Plain")}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ConnectorTest, FailureAfterAnAnswerStopsTheWalk) {
  ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // The redirect points back to its own path, so the request fails only after the server has
  // answered. That already proves the connection works, so the walk keeps the first choice and
  // logs a warning without trying another.
  server.set_script(R"({"default": {"status": 302, "headers": [["Location", "/again"]]}})");
  const std::string url = server.url("/again");
  const HttpClient client =
      connect_with_tls_fallback(url, url, TlsType::BuiltinTls, false, false, false);
  EXPECT_EQ(client, build_blocking_http_client(TlsType::BuiltinTls, false));
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN Failed to connect to server " + url +
                                              " with BuiltinTls, err: error following redirect "
                                              "for url (" +
                                              url + ")."});
}

}  // namespace
}  // namespace corvend_remote::trovs_http::http_client
