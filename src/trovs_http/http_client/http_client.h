#pragma once

// The service's HTTP clients and the TLS walk that finds, per server, a set-up that works.
// A client is a settings value: every request makes its own libcurl easy handle from it, so
// nothing (connections, TLS sessions) is shared between requests. The TLS back ends are the
// verifier's SSL_CTX steps, applied to every handle through libcurl's SSL-context callback
// (to the origin's and an HTTPS proxy's TLS alike). Any thread may build clients; the
// connector blocks its caller and belongs on a thread that may block.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/trov_common/src/tls/tls_cache.h"

namespace corvend_remote::trovs_http::http_client {

inline constexpr char kLogTarget[] = "corvend_remote::trovs_http::http_client";
// How the warnings name the two TLS back ends.
inline constexpr char kPlatformTlsLabel[] = "system-tls";
inline constexpr char kBuiltinTlsLabel[] = "builtin-tls";

using trov_common::tls::TlsType;

enum class ClientKind : std::uint8_t { Async, Blocking };

struct ProxyAuth {
  std::string username;
  std::string password;
  bool operator==(const ProxyAuth&) const = default;
};

struct HttpClient {
  ClientKind kind = ClientKind::Async;
  // Library defaults only: libcurl's own proxy detection (the *_proxy variables) and TLS
  // set-up, no redirects; only URL, method, headers, body and time-out are set.
  bool library_default = true;
  TlsType tls_type = TlsType::Plain;
  bool accept_invalid = false;  // certificate and host checks off (never for Plain)
  std::string proxy_url;        // "http://", "https://" or "socks5h://" + host:port; "" none
  std::optional<ProxyAuth> proxy_auth;
  std::chrono::milliseconds timeout{0};  // total per request; 0: none
  bool operator==(const HttpClient&) const = default;
};

// What a client sets on each easy handle, option by option; nullopt leaves libcurl's default.
struct CurlSettings {
  std::optional<std::string> proxy;    // CURLOPT_PROXY
  std::optional<std::string> noproxy;  // CURLOPT_NOPROXY
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;
  std::optional<long> proxy_auth;  // CURLOPT_PROXYAUTH
  // The verifier back end applied by CURLOPT_SSL_CTX_FUNCTION (CAINFO and CAPATH cleared).
  std::optional<TlsType> ssl_ctx_backend;
  bool ssl_ctx_accept_invalid = false;
  std::optional<long> verify_peer;  // CURLOPT_SSL_VERIFYPEER and CURLOPT_PROXY_SSL_VERIFYPEER
  std::optional<long> verify_host;  // CURLOPT_SSL_VERIFYHOST and CURLOPT_PROXY_SSL_VERIFYHOST
  std::optional<std::string> accept_encoding;
  std::optional<long> timeout_ms;
  std::optional<std::string> protocols;        // CURLOPT_PROTOCOLS_STR
  std::optional<std::string> redir_protocols;  // CURLOPT_REDIR_PROTOCOLS_STR
  std::optional<long> follow_location;
  std::optional<long> max_redirs;
  bool empty_expect = false;  // an "Expect:" header, so bodies go without waiting
  bool operator==(const CurlSettings&) const = default;
};

CurlSettings effective_curl_settings(const HttpClient& client);

// A client of the kind with the library's defaults only (the blocking one times out at 30 s).
HttpClient library_default_client(ClientKind kind);
// The asynchronous client for the back end, with the configured proxy; never fails (a
// failure logs at info and gives the library-default client).
HttpClient build_async_http_client(TlsType tls_type, bool accept_invalid);
// The same for blocking requests, each limited to 30 s.
HttpClient build_blocking_http_client(TlsType tls_type, bool accept_invalid);

// The URL whose host keys the remembered TLS choice: the proxy text when a plain target goes
// through an "https://" proxy (the TLS session then runs to the proxy), else the URL.
std::string tls_key_url(std::string_view url);

// Probes `url` with HEAD requests over the TLS choices until one answers, remembers it for
// `key_url` and returns its blocking client; never fails (the last choice's client comes
// back after an error line). Blocks.
HttpClient connect_with_tls_fallback(const std::string& url, const std::string& key_url,
                                     TlsType tls_type, bool choice_known,
                                     std::optional<bool> accept_invalid,
                                     std::optional<bool> initial_accept_invalid);

}  // namespace corvend_remote::trovs_http::http_client
