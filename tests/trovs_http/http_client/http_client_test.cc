// The clients' settings, real requests to the test API server over both back ends and every
// proxy kind, and the two failure classes.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/trovs_http/http_client/http_client.h"
#include "src/trovs_http/http_client/http_request.h"
#include "tests/peers/api_server/api_server.h"
#include "tests/trovs_http/http_client/http_test_env.h"

namespace corvend_remote::trovs_http::http_client {
namespace {

using testing::HttpTestEnv;
using testing::run_on_loop;
using trov_test::ApiServer;

// ---- Settings table -------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  ClientKind kind;
  TlsType tls;
  bool accept_invalid;
  // The proxy fields are the input; an empty username and password mean none are configured.
  const char* proxy;  // nullptr: none configured
  const char* username;
  const char* password;
  // Expected:
  bool library_default;
  // The proxy text expected after normalising, with any credentials taken out of it; empty when no
  // proxy is configured.
  const char* proxy_url;
  std::optional<ProxyAuth> auth;
  // Absent when the client sets up no TLS context of its own, as for Plain.
  std::optional<TlsType> ssl_ctx;
  bool verify_off;
  std::optional<long> timeout_ms;
};

class SettingsTable : public HttpTestEnv, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTable, GivesTheCurlOptions) {
  const SettingsCase& c = GetParam();
  // The proxy has to be configured before the client is built, because building is what reads it.
  if (c.proxy != nullptr) set_proxy(c.proxy, c.username, c.password);
  const HttpClient client = c.kind == ClientKind::Async
                                ? build_async_http_client(c.tls, c.accept_invalid)
                                : build_blocking_http_client(c.tls, c.accept_invalid);
  const CurlSettings s = effective_curl_settings(client);
  EXPECT_EQ(client.library_default, c.library_default);
  EXPECT_EQ(s.timeout_ms, c.timeout_ms);
  if (c.library_default) {
    // URL, method, headers, body and time-out only: everything else is libcurl's.
    CurlSettings only_timeout;
    // Comparing with an otherwise untouched CurlSettings makes the test fail if any other option
    // is set on a library-default client.
    only_timeout.timeout_ms = c.timeout_ms;
    EXPECT_EQ(s, only_timeout);
    return;
  }
  // An empty proxy string is a setting in its own right: libcurl then uses no proxy, not even one
  // from the environment. The empty noproxy likewise overrides the no_proxy variable, so a
  // configured proxy applies to every host.
  EXPECT_EQ(s.proxy, std::string(c.proxy_url));
  EXPECT_EQ(s.noproxy, std::string());
  EXPECT_EQ(client.proxy_auth, c.auth);
  // The user name and the Basic scheme appear together with the credentials or not at all.
  EXPECT_EQ(s.proxy_username.has_value(), c.auth.has_value());
  EXPECT_EQ(s.proxy_auth, c.auth ? std::optional<long>(CURLAUTH_BASIC) : std::nullopt);
  EXPECT_EQ(s.ssl_ctx_backend, c.ssl_ctx);
  EXPECT_EQ(s.ssl_ctx_accept_invalid, c.verify_off);
  // When checks stay on, both options are left unset and libcurl's default, which verifies,
  // applies. Peer and host checks are switched off together.
  EXPECT_EQ(s.verify_peer, c.verify_off ? std::optional<long>(0) : std::nullopt);
  EXPECT_EQ(s.verify_host, c.verify_off ? std::optional<long>(0) : std::nullopt);
  EXPECT_EQ(s.accept_encoding, "gzip, zstd");
  // The same list governs redirects, so an answer cannot send the client on to another protocol
  // such as ftp or file.
  EXPECT_EQ(s.protocols, "http,https");
  EXPECT_EQ(s.redir_protocols, "http,https");
  EXPECT_EQ(s.follow_location, 1);
  EXPECT_EQ(s.max_redirs, 10);
  // An empty Expect header stops libcurl from waiting for "100 Continue" before it sends a body.
  EXPECT_TRUE(s.empty_expect);
}

constexpr auto A = ClientKind::Async;
constexpr auto B = ClientKind::Blocking;
constexpr auto kPlain = TlsType::Plain;
constexpr auto kNative = TlsType::NativeTls;
constexpr auto kBuiltin = TlsType::BuiltinTls;
// Async clients carry no time-out of their own, so a caller that needs a limit sets one on the
// request. Blocking clients get 30000 ms, even when they fall back to the library default.
const std::optional<long> kNone;
const std::optional<long> k30s = 30000;

// Both socks5 and scheme-less texts become socks5h, which leaves name lookup to the proxy; that is
// why proxy.invalid needs no resolving here. An https proxy without a port gets 443. A user name
// without a password attaches no credentials, while a:b inside the URL is moved out of it into
// ProxyAuth. Texts that cannot be used, such as "@:1080" or an ftp proxy, give the library default
// and drop the accept-invalid request with it.
INSTANTIATE_TEST_SUITE_P(
    Clients, SettingsTable,
    ::testing::Values(
        SettingsCase{"PlainNeverSkipsChecks", A, kPlain, true, nullptr, "", "", false, "",
                     std::nullopt, std::nullopt, false, kNone},
        SettingsCase{"BuiltinVerifying", A, kBuiltin, false, nullptr, "", "", false, "",
                     std::nullopt, kBuiltin, false, kNone},
        SettingsCase{"BuiltinAcceptingInvalid", A, kBuiltin, true, nullptr, "", "", false, "",
                     std::nullopt, kBuiltin, true, kNone},
        SettingsCase{"BlockingNativeAccepting", B, kNative, true, nullptr, "", "", false, "",
                     std::nullopt, kNative, true, k30s},
        SettingsCase{"SocksWithCredentials", A, kNative, false, "socks5://127.0.0.1:1080", "u", "p",
                     false, "socks5h://127.0.0.1:1080", ProxyAuth{"u", "p"}, kNative, false, kNone},
        SettingsCase{"TextWithoutSchemeIsSocks", B, kBuiltin, false, "127.0.0.1:9050", "", "",
                     false, "socks5h://127.0.0.1:9050", std::nullopt, kBuiltin, false, k30s},
        SettingsCase{"SocksHostNameLeftToTheProxyResolver", A, kBuiltin, false,
                     "socks5://proxy.invalid:1081", "", "", false, "socks5h://proxy.invalid:1081",
                     std::nullopt, kBuiltin, false, kNone},
        SettingsCase{"UserWithoutPasswordAttachesNothing", A, kBuiltin, false,
                     "http://proxy.example:3128", "u", "", false, "http://proxy.example:3128",
                     std::nullopt, kBuiltin, false, kNone},
        SettingsCase{"HttpsProxyDefaultPort", A, kBuiltin, false, "https://proxy.example", "u", "p",
                     false, "https://proxy.example:443", ProxyAuth{"u", "p"}, kBuiltin, false,
                     kNone},
        SettingsCase{"CredentialsInTheUrl", A, kBuiltin, false, "http://a:b@proxy.example:8080", "",
                     "", false, "http://proxy.example:8080", ProxyAuth{"a", "b"}, kBuiltin, false,
                     kNone},
        SettingsCase{"UnparsableProxyGivesLibraryDefaultAsync", A, kBuiltin, true, "@:1080", "", "",
                     true, "", std::nullopt, std::nullopt, false, kNone},
        SettingsCase{"UnparsableProxyGivesLibraryDefaultBlocking", B, kNative, false,
                     "ftp://proxy.example:21", "", "", true, "", std::nullopt, std::nullopt, false,
                     k30s}),
    [](const auto& p) { return std::string(p.param.name); });

// The client is thrown away because the message is written while it is being built; no request is
// needed.
TEST_F(HttpTestEnv, UnparsableProxyIsLoggedAtInfo) {
  set_proxy("socks4://127.0.0.1:1");
  (void)build_async_http_client(TlsType::BuiltinTls, false);
  EXPECT_TRUE(log_.contains("Failed to configure proxy: "));
}

// The key names the peer the TLS handshake is made with. A plain target behind an https proxy has
// TLS only on the way to the proxy, so the proxy is the key. A TLS target stays its own key, and
// with an http proxy a plain target involves no TLS at all, so its own URL is kept.
TEST_F(HttpTestEnv, TlsKeyUrlIsTheHttpsProxyOnlyForPlainTargets) {
  EXPECT_EQ(tls_key_url("http://api.example/x"), "http://api.example/x");
  set_proxy("https://proxy.example:8443");
  EXPECT_EQ(tls_key_url("http://api.example/x"), "https://proxy.example:8443");
  EXPECT_EQ(tls_key_url("ws://api.example/x"), "https://proxy.example:8443");
  EXPECT_EQ(tls_key_url("https://api.example/x"), "https://api.example/x");
  set_proxy("http://proxy.example:8080");
  EXPECT_EQ(tls_key_url("http://api.example/x"), "http://api.example/x");
}

// ---- Real runs: trust ----------------------------------------------------------------------

struct TrustCase {
  const char* name;
  const char* cert;  // make_certs.sh name
  // Whether (Builtin verifying, Builtin accepting, Native verifying, Native accepting) answer.
  bool outcomes[4];
};

class TrustTable : public HttpTestEnv, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustTable, BackEndsTrustTheirOwnRoots) {
  const auto& certs = trov_test::test_certs();
  // The second CA is one only the built-in client knows.
  trov_common::verifier::SetExtraBuiltinAnchorsForTesting(certs.pem("other-ca"));
  ApiServer server(certs.pem(GetParam().cert), certs.key(GetParam().cert));
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/t", R"({"status": 200, "body": "ok"})");
  // Counts through outcomes in the order the two loops run: built-in verifying, built-in
  // accepting, native verifying, native accepting. Changing the loops means reordering every row.
  // For {1, 1, 0, 1} the third pass, native verifying, is the one that must fail.
  int i = 0;
  for (const TlsType type : {TlsType::BuiltinTls, TlsType::NativeTls}) {
    for (const bool accept : {false, true}) {
      SCOPED_TRACE(::testing::Message() << trov_common::tls::tls_type_name(type) << " " << accept);
      HttpRequest request{"GET", server.url("/t"), {}, "", std::nullopt};
      auto answer = send_blocking(build_blocking_http_client(type, accept), request);
      const bool expected = GetParam().outcomes[i++];
      // This must be an ASSERT, because the code below reads either the body or the error
      // depending on the result.
      ASSERT_EQ(answer.has_value(), expected) << (answer ? "" : answer.error().full());
      if (answer) {
        EXPECT_EQ(answer->body, "ok");
      } else {
        // A rejected certificate ends the handshake before any request goes out, so it counts as a
        // send failure, and the cause has to mention the certificate.
        EXPECT_TRUE(answer.error().is_send());
        EXPECT_NE(answer.error().cause.find("certificate"), std::string::npos)
            << answer.error().cause;
      }
    }
  }
}

// The leaf certificate passes in all four passes. The one from the second CA fails only with the
// native back end verifying, since the extra anchor is given to the built-in one alone. The
// self-signed one passes only where invalid certificates are accepted.
INSTANTIATE_TEST_SUITE_P(Certificates, TrustTable,
                         ::testing::Values(TrustCase{"SystemOnlyCa", "leaf", {1, 1, 1, 1}},
                                           TrustCase{"BuiltinOnlyCa", "other", {1, 1, 0, 1}},
                                           TrustCase{"SelfSigned", "self", {0, 1, 0, 1}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpTestEnv, AsyncClientTrustsTheSameWay) {
  const auto& certs = trov_test::test_certs();
  ApiServer server(certs.pem("self"), certs.key("self"));
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/t", R"({"status": 201, "body": "made"})");
  HttpRequest request{
      "POST", server.url("/t"), {{"Content-Type", "application/json"}}, "{}", std::nullopt};
  // The same request is sent twice, first with checks on and then with them off, so only the
  // certificate setting can explain the different results.
  auto refused =
      run_on_loop(send_async(build_async_http_client(TlsType::BuiltinTls, false), request));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_send());
  auto accepted =
      run_on_loop(send_async(build_async_http_client(TlsType::BuiltinTls, true), request));
  ASSERT_TRUE(accepted) << accepted.error().full();
  EXPECT_EQ(accepted->status, 201);
  EXPECT_EQ(accepted->body, "made");
  // One request, not two: the refused attempt stopped in the handshake and never reached the
  // server's request log.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "{}");
  // No "Expect: 100-continue" wait and no form type of libcurl's own.
  EXPECT_TRUE(server.requests()[0].header_values("Expect").empty());
  EXPECT_EQ(server.requests()[0].header_values("Content-Type"),
            std::vector<std::string>{"application/json"});
}

// ---- Real runs: proxies --------------------------------------------------------------------

enum class ProxyKindCase { Socks, Http, Https };

struct ProxyCase {
  const char* name;
  ProxyKindCase kind;
  bool proxy_wants_credentials;
  bool credentials_configured;
  bool answers;
};

class ProxyTable : public HttpTestEnv, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyTable, ReachesTheHttpsServerThroughTheProxy) {
  const ProxyCase& c = GetParam();
  const auto& certs = trov_test::test_certs();
  ApiServer server(certs.pem("leaf"), certs.key("leaf"));
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/p", R"({"status": 200, "body": "via proxy"})");
  // Without credentials the proxy is started open to anyone; with them it turns away clients that
  // do not present this pair.
  const std::optional<trov_test::PeerCredentials> wanted =
      c.proxy_wants_credentials
          ? std::optional<trov_test::PeerCredentials>(trov_test::PeerCredentials{"pu", "pw"})
          : std::nullopt;
  std::unique_ptr<trov_test::Peer> proxy;
  // Declared after the proxy so that it is destroyed first: stunnel forwards to the proxy and
  // should not outlive it.
  std::unique_ptr<trov_test::Peer> front;
  std::string url;
  if (c.kind == ProxyKindCase::Socks) {
    proxy = std::make_unique<trov_test::Microsocks>(wanted);
    url = "socks5://127.0.0.1:" + std::to_string(proxy->port());
  } else {
    proxy = std::make_unique<trov_test::Tinyproxy>(wanted);
    url = "http://127.0.0.1:" + std::to_string(proxy->port());
    if (c.kind == ProxyKindCase::Https) {
      // Tinyproxy itself is reached over plain HTTP here, so stunnel adds the TLS layer in front.
      // The client is given stunnel's port, and stunnel passes the traffic on to the proxy's port.
      front = std::make_unique<trov_test::Stunnel>(proxy->port(), "leaf");
      ASSERT_TRUE(front->ok()) << front->log();
      url = "https://127.0.0.1:" + std::to_string(front->port());
    }
  }
  ASSERT_TRUE(proxy->ok()) << proxy->log();
  if (c.credentials_configured) {
    set_proxy(url, "pu", "pw");
  } else {
    set_proxy(url);
  }
  // "localhost" reaches the server only by a name the SOCKS proxy resolves itself.
  const std::string target = "https://localhost:" + std::to_string(server.port()) + "/p";
  HttpRequest request{"GET", target, {}, "", std::nullopt};
  // The two sends also split the back ends, blocking with the built-in one and async with the
  // native one, so each row covers both without running all four combinations.
  auto blocking = send_blocking(build_blocking_http_client(TlsType::BuiltinTls, false), request);
  auto async = run_on_loop(send_async(build_async_http_client(TlsType::NativeTls, false), request));
  for (const auto* answer : {&blocking, &async}) {
    ASSERT_EQ(answer->has_value(), c.answers) << (*answer ? "" : answer->error().full());
    if (c.answers) {
      EXPECT_EQ((*answer)->body, "via proxy");
    } else {
      // When the proxy refuses, no tunnel to the server exists and no status line comes from it,
      // so the failure belongs to sending.
      EXPECT_TRUE(answer->error().is_send()) << answer->error().full();
    }
  }
  // One request from each client when the proxy lets them through. With credentials missing the
  // count must be 0, which shows that neither client went around the proxy.
  EXPECT_EQ(server.requests().size(), c.answers ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyTable,
    ::testing::Values(ProxyCase{"Socks", ProxyKindCase::Socks, false, false, true},
                      ProxyCase{"SocksWithCredentials", ProxyKindCase::Socks, true, true, true},
                      ProxyCase{"SocksCredentialsMissing", ProxyKindCase::Socks, true, false,
                                false},
                      ProxyCase{"Http", ProxyKindCase::Http, false, false, true},
                      ProxyCase{"HttpWithCredentials", ProxyKindCase::Http, true, true, true},
                      ProxyCase{"HttpCredentialsMissing", ProxyKindCase::Http, true, false, false},
                      ProxyCase{"Https", ProxyKindCase::Https, false, false, true},
                      ProxyCase{"HttpsWithCredentials", ProxyKindCase::Https, true, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// The environment's proxy reaches only the library-default client.
TEST_F(HttpTestEnv, OnlyTheLibraryDefaultClientReadsHttpProxy) {
  trov_test::Tinyproxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/e", R"({"status": 200, "body": "e"})");
  // The lower-case variable is used because libcurl ignores the upper-case HTTP_PROXY for plain
  // http URLs.
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  HttpRequest request{"GET", server.url("/e"), {}, "", std::nullopt};
  // Sent while the variable is set and before any proxy is configured, so going direct shows that
  // a built client ignores the environment.
  auto built = send_blocking(build_blocking_http_client(TlsType::BuiltinTls, false), request);
  // A proxy text that does not parse ("http://:1" would read as a SOCKS5 host named "http").
  set_proxy("socks4://127.0.0.1:1");
  const HttpClient fallback = build_blocking_http_client(TlsType::BuiltinTls, false);
  auto library = send_blocking(fallback, request);
  ::unsetenv("http_proxy");
  // The checks wait until the variable is unset: a failing ASSERT returns at once and would
  // otherwise leave it set for later tests.
  ASSERT_TRUE(fallback.library_default);
  ASSERT_TRUE(built) << built.error().full();
  ASSERT_TRUE(library) << library.error().full();
  // Blocking sends finish one after the other, so index 0 is the built client's request and index
  // 1 the library-default one's.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // tinyproxy marks what it forwards.
  EXPECT_TRUE(requests[0].header_values("Via").empty());
  ASSERT_EQ(requests[1].header_values("Via").size(), 1u);
  EXPECT_NE(requests[1].header_values("Via")[0].find("tinyproxy"), std::string::npos);
}

// ---- Failure classes -----------------------------------------------------------------------

struct FailureCase {
  const char* name;
  bool https;
  const char* script;  // the server's script; "" : no server behind the port
  // Normally a path on the test server; a value containing "://" replaces the whole URL, which is
  // how the malformed and unsupported ones get in.
  const char* path;
  // True when the request failed before a status line arrived. Builder errors are false as well,
  // although nothing was sent.
  bool send;
  const char* kind;
};

class FailureTable : public HttpTestEnv, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTable, SplitsAtTheStatusLine) {
  const FailureCase& c = GetParam();
  const auto& certs = trov_test::test_certs();
  std::unique_ptr<ApiServer> server =
      c.https ? std::make_unique<ApiServer>(certs.pem("self"), certs.key("self"))
              : std::make_unique<ApiServer>();
  ASSERT_TRUE(server->ok()) << server->error();
  std::string url = server->url(c.path);
  if (std::string(c.script).empty()) {
    // The row's server keeps running but is not used; the URL points to a port with no listener
    // instead.
    url = "http://127.0.0.1:" + std::to_string(trov_test::pick_free_port()) + c.path;
  } else {
    server->set_script(c.script);
  }
  if (std::string(c.path).find("://") != std::string::npos) url = c.path;
  // The limit ends the rows where the server goes silent. Without it a blocking client would wait
  // its 30 seconds and an async one would have no limit at all.
  HttpRequest request{"POST", url, {}, "{}", std::chrono::milliseconds(1500)};
  // Certificates accepted: the self-signed server stands for any TLS server here.
  for (const ClientKind kind : {ClientKind::Blocking, ClientKind::Async}) {
    SCOPED_TRACE(kind == ClientKind::Async ? "async" : "blocking");
    // The row's name decides this, so renaming BadCertificate would make its request succeed and
    // the test fail.
    const bool accept = std::string(c.name) != "BadCertificate";
    auto answer =
        kind == ClientKind::Async
            ? run_on_loop(send_async(build_async_http_client(TlsType::BuiltinTls, accept), request))
            : send_blocking(build_blocking_http_client(TlsType::BuiltinTls, accept), request);
    ASSERT_FALSE(answer);
    const HttpFailure& f = answer.error();
    EXPECT_EQ(f.is_send(), c.send) << f.full();
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.one_line(), std::string(c.kind) + " for url (" + url + ")");
    EXPECT_EQ(f.full(), f.one_line() + ": " + f.cause);
    EXPECT_FALSE(f.cause.empty());
  }
}

// The two silence rows mark the border. Silence before the status line is a send failure; in
// SilenceMidBody the status has arrived and the body stalls after 4 of its 10 bytes, so the same
// time-out becomes a body error. A redirect loop and a bad gzip body also come after an answer and
// keep their own kinds.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTable,
    ::testing::Values(
        FailureCase{"Refused", false, "", "/x", true, "error sending request"},
        FailureCase{"ResetInTls", true, R"({"connection": "reset_in_tls"})", "/x", true,
                    "error sending request"},
        FailureCase{"BadCertificate", true, R"({"default": {"status": 200}})", "/x", true,
                    "error sending request"},
        FailureCase{"SilenceBeforeTheStatusLine", false, R"({"default": {"silence": true}})", "/x",
                    true, "error sending request"},
        FailureCase{"MalformedUrl", false, "{}", "http://exa mple.invalid:99999/x", false,
                    "builder error"},
        FailureCase{"UnsupportedScheme", false, "{}", "gopher://127.0.0.1/x", false,
                    "builder error"},
        FailureCase{"RedirectLoop", false,
                    R"({"default": {"status": 302, "headers": [["Location", "/loop"]]}})", "/loop",
                    false, "error following redirect"},
        FailureCase{"BadGzip", false,
                    R"({"default": {"status": 200, "body": "not gzip", "bad_gzip": true}})", "/x",
                    false, "error decoding response body"},
        FailureCase{"SilenceMidBody", true,
                    R"({"default": {"status": 200, "body": "0123456789", "stall_after": 4}})", "/x",
                    false, "error reading response body"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpTestEnv, DecodesGzipAndZstdBodies) {
  ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // "hello zstd" as the zstd tool compresses it.
  server.set_script(R"({"routes": {
    "/g": {"status": 200, "body": "hello gzip", "gzip": true},
    "/z": {"status": 200, "body_b64": "KLUv/QRYUQAAaGVsbG8genN0ZM/bYJw=",
           "headers": [["Content-Encoding", "zstd"]]}}})");
  // One client serves both requests: it holds settings, and the coding is picked from each
  // answer's Content-Encoding.
  const HttpClient client = build_blocking_http_client(TlsType::BuiltinTls, false);
  auto g = send_blocking(client, {"GET", server.url("/g"), {}, "", std::nullopt});
  auto z = send_blocking(client, {"GET", server.url("/z"), {}, "", std::nullopt});
  ASSERT_TRUE(g) << g.error().full();
  ASSERT_TRUE(z) << z.error().full();
  // The body handed back is already decompressed, so callers never see the coded bytes.
  EXPECT_EQ(g->body, "hello gzip");
  EXPECT_EQ(z->body, "hello zstd");
  const auto sent = server.requests()[0].header_values("Accept-Encoding");
  EXPECT_EQ(sent, std::vector<std::string>{"gzip, zstd"});
}

// The hook's text follows curl's host:port:connect-to-host:connect-to-port form. The URL has no
// port, so it means 443 and matches the entry; the connection then goes to the test server's port,
// while the certificate is still checked against localhost.
TEST_F(HttpTestEnv, ConnectToHookReachesLoopbackUnderAnotherName) {
  const auto& certs = trov_test::test_certs();
  ApiServer server(certs.pem("leaf"), certs.key("leaf"));
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/c", R"({"status": 200, "body": "hooked"})");
  // The certificate names localhost; the request names another host on another port.
  SetConnectToForTesting({"localhost:443:127.0.0.1:" + std::to_string(server.port())});
  auto answer = send_blocking(build_blocking_http_client(TlsType::BuiltinTls, false),
                              {"GET", "https://localhost/c", {}, "", std::nullopt});
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_EQ(answer->body, "hooked");
}

// Many requests share one loop, and the loop keeps running while they wait.
TEST_F(HttpTestEnv, AsyncRequestsRunTogetherOnTheCallersLoop) {
  ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/slow", R"({"status": 200, "body": "late", "delay": 0.5})");
  boost::asio::io_context io;
  // One after another, eight answers delayed by 0.5 s each would take at least 4 s. The limit of 2
  // s below can only be met if they wait at the same time.
  const int kParallel = 8;
  // Plain integers are enough, because a single thread runs the loop and every coroutine on it.
  int answered = 0;
  int ticks = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kParallel; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // Client and request are locals of the coroutine, so they stay alive in its frame while
          // send_async is suspended.
          const HttpClient client = build_async_http_client(TlsType::Plain, false);
          HttpRequest request{"POST", server.url("/slow"), {}, "x", std::nullopt};
          auto a = co_await send_async(client, request);
          if (a && a->body == "late") ++answered;
        },
        boost::asio::detached);
  }
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Five waits of 50 ms are due after about 250 ms, while the requests are still waiting for
        // their answers.
        boost::asio::steady_timer t(io);
        for (int i = 0; i < 5; ++i) {
          t.expires_after(std::chrono::milliseconds(50));
          co_await t.async_wait(boost::asio::use_awaitable);
          ++ticks;
        }
      },
      boost::asio::detached);
  // Returns once no coroutine has work left, so both counters are final when they are checked.
  io.run();
  EXPECT_EQ(answered, kParallel);
  EXPECT_EQ(ticks, 5);
  // Together: far less than eight delays one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

// A request whose loop goes away mid-flight lets go of curl's handles and closes its socket.
TEST_F(HttpTestEnv, AbandonedAsyncRequestClosesItsConnection) {
  ApiServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_route("/hang", R"({"silence": true})");
  // Listing the directory opens a descriptor of its own, but it does so in both counts and cancels
  // out. This relies on Linux's /proc.
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  // The first request ever loads libcurl's and OpenSSL's own files; not counted.
  (void)send_blocking(build_blocking_http_client(TlsType::Plain, false),
                      {"GET", server.url("/warm"), {}, "", std::nullopt});
  const auto before = open_descriptors();
  bool finished = false;
  {
    // The loop lives in its own scope so that leaving it destroys the suspended coroutine, and
    // with it the request in flight, before the descriptors are counted again.
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          const HttpClient client = build_async_http_client(TlsType::Plain, false);
          HttpRequest request{"POST", server.url("/hang"), {}, "x", std::nullopt};
          (void)co_await send_async(client, request);
          finished = true;
        },
        boost::asio::detached);
    // Long enough for the request to reach the server, which never answers; run_for then returns
    // with the coroutine still waiting.
    io.run_for(std::chrono::milliseconds(500));
  }
  EXPECT_FALSE(finished);
  // The warm-up request and the hanging one. Without this check the test could pass on a request
  // that never opened a connection.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace corvend_remote::trovs_http::http_client
