/*
 * Turns a TLS choice and the configured proxy into a client settings value, and that value into
 * the options a libcurl handle gets. Both builders go through build_client, which reads the proxy
 * settings anew on every call; effective_curl_settings maps the result to options without calling
 * libcurl. connect_with_tls_fallback sits on top: it builds a blocking client, probes with
 * send_blocking and calls itself with the next combination when sending fails. A choice that
 * worked goes to the TLS cache, not into state held here.
 */
#include "src/trovs_http/http_client/http_client.h"

#include <curl/curl.h>

#include "libs/trov_common/src/config/proxy.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/proxy/proxy_kind.h"
#include "src/trovs_http/http_client/http_request.h"

namespace corvend_remote::trovs_http::http_client {
namespace {

using trov_common::proxy::ProxyKind;
namespace tls = trov_common::tls;

// Covers the whole request; a time-out given with the request itself replaces it in
// EasyRequest::create.
constexpr std::chrono::milliseconds kBlockingTimeout{30000};
// The time-out argument of the proxy parser; only the TCP proxy paths use it.
constexpr std::uint64_t kProxyParseTimeout = 600;

std::string_view label(TlsType type) {
  return type == TlsType::NativeTls ? kPlatformTlsLabel : kBuiltinTlsLabel;
}

// The proxy URL libcurl gets. A SOCKS5 host name is left for libcurl's resolver (on its own
// thread) instead of being looked up here, where an event loop may be waiting.
std::string proxy_url_for(const trov_common::proxy::ProxyUrlParse& parse) {
  switch (parse.kind.form) {
    case ProxyKind::Form::Http:
      return "http://" + trov_common::proxy::proxy_authority(parse.kind);
    case ProxyKind::Form::Https:
      return "https://" + trov_common::proxy::proxy_authority(parse.kind);
    case ProxyKind::Form::Socks5:
      // socks5h: the proxy resolves the target's name, as the SOCKS5 TCP route does.
      return "socks5h://" + (parse.needs_lookup
                                 ? parse.socks_host + ":" + std::to_string(parse.socks_port)
                                 : trov_common::proxy::proxy_authority(parse.kind));
  }
  return {};
}

HttpClient build_client(ClientKind kind, TlsType tls_type, bool accept_invalid) {
  HttpClient client;
  client.kind = kind;
  client.library_default = false;
  client.tls_type = tls_type;
  // Plain drops the flag, so Plain clients compare equal whatever the caller passed.
  client.accept_invalid = tls_type != TlsType::Plain && accept_invalid;
  if (kind == ClientKind::Blocking) client.timeout = kBlockingTimeout;

  const auto settings = trov_common::config::socks_proxy_settings();
  // proxy_url stays empty here, which later switches proxying off rather than leaving it to
  // libcurl's detection.
  if (!settings) return client;
  auto parse = trov_common::proxy::parse_proxy_text(settings->proxy, kProxyParseTimeout);
  if (!parse) {
    LOG_INFO(kLogTarget, "Failed to configure proxy: {}", parse.error().display());
    // The fallback keeps neither tls_type nor accept_invalid, only the kind and its time-out.
    return library_default_client(kind);
  }
  // Must run before the credentials are read back from parse->kind below; a lone user name or
  // password is not attached.
  if (!settings->username.empty() && !settings->password.empty()) {
    trov_common::proxy::attach_proxy_credentials(parse->kind, settings->username,
                                                 settings->password);
  }
  client.proxy_url = proxy_url_for(*parse);
  const auto& credentials = parse->kind.credentials;
  if (credentials && !credentials->username.empty() && !credentials->password.empty()) {
    client.proxy_auth = ProxyAuth{credentials->username, credentials->password};
  }
  return client;
}

}  // namespace

CurlSettings effective_curl_settings(const HttpClient& client) {
  CurlSettings s;
  if (client.timeout.count() > 0) s.timeout_ms = static_cast<long>(client.timeout.count());
  // Leaving proxy as nullopt keeps libcurl's own detection, whereas the "" set below would turn it
  // off.
  if (client.library_default) return s;
  // No proxy detection: no *_proxy or NO_PROXY variable applies.
  s.proxy = client.proxy_url;
  s.noproxy = "";
  if (client.proxy_auth) {
    s.proxy_username = client.proxy_auth->username;
    s.proxy_password = client.proxy_auth->password;
    s.proxy_auth = static_cast<long>(CURLAUTH_BASIC);
  }
  if (client.tls_type != TlsType::Plain) {
    s.ssl_ctx_backend = client.tls_type;
    s.ssl_ctx_accept_invalid = client.accept_invalid;
    // Otherwise both stay nullopt and libcurl's defaults, which check certificate and host name,
    // stand.
    if (client.accept_invalid) {
      s.verify_peer = 0;
      s.verify_host = 0;
    }
  }
  // libcurl also decompresses these, so the body callback and its size limit see decoded bytes.
  s.accept_encoding = "gzip, zstd";
  s.protocols = "http,https";
  s.redir_protocols = "http,https";
  s.follow_location = 1;
  s.max_redirs = 10;
  s.empty_expect = true;
  return s;
}

HttpClient library_default_client(ClientKind kind) {
  HttpClient client;
  client.kind = kind;
  if (kind == ClientKind::Blocking) client.timeout = kBlockingTimeout;
  return client;
}

HttpClient build_async_http_client(TlsType tls_type, bool accept_invalid) {
  return build_client(ClientKind::Async, tls_type, accept_invalid);
}

HttpClient build_blocking_http_client(TlsType tls_type, bool accept_invalid) {
  return build_client(ClientKind::Blocking, tls_type, accept_invalid);
}

std::string tls_key_url(std::string_view url) {
  if (tls::is_plain_url(url)) {
    if (const auto settings = trov_common::config::socks_proxy_settings();
        settings && settings->proxy.starts_with("https://")) {
      return settings->proxy;
    }
  }
  return std::string(url);
}

// With BuiltinTls, choice_known false and both options empty, up to four probes run: built-in
// strict, built-in accepting, native strict, native accepting. At 30 s each that can block for two
// minutes. With both options false there are at most two, built-in then native.
HttpClient connect_with_tls_fallback(const std::string& url, const std::string& key_url,
                                     TlsType tls_type, bool choice_known,
                                     std::optional<bool> accept_invalid,
                                     std::optional<bool> initial_accept_invalid) {
  const bool accepting = accept_invalid.value_or(false);
  HttpClient client = build_blocking_http_client(tls_type, accepting);
  // A known choice with a known certificate answer needs no probe, so this path sends nothing.
  if (choice_known && initial_accept_invalid) return client;

  HttpRequest head;
  head.method = "HEAD";
  head.url = url;
  const auto answer = send_blocking(client, std::move(head));
  const std::string_view type_name = tls::tls_type_name(tls_type);
  // An HTTP error status such as 404 counts as an answer too: it shows that the connection and TLS
  // worked.
  if (answer) {
    LOG_INFO(kLogTarget, "Successfully connected to server {} with {}", key_url, type_name);
    tls::remember_tls_choice(key_url, tls_type, accepting);
    return client;
  }
  const HttpFailure& failure = answer.error();
  // Only a send failure moves the walk on; other failures return this client and remember nothing.
  if (!failure.is_send()) {
    LOG_WARN(kLogTarget, "Failed to connect to server {} with {}, err: {}.", key_url, type_name,
             failure.one_line());
    return client;
  }

  const std::string error = failure.full();
  if (tls_type == TlsType::NativeTls || tls_type == TlsType::BuiltinTls) {
    // Empty means the question is open; a set value, false included, skips this step.
    if (!accept_invalid) {
      LOG_WARN(kLogTarget, "Failed to connect to server {} with {}: {}, trying accept invalid cert",
               key_url, label(tls_type), error);
      return connect_with_tls_fallback(url, key_url, tls_type, choice_known, true,
                                       initial_accept_invalid);
    }
    if (tls_type == TlsType::BuiltinTls && !choice_known) {
      LOG_WARN(kLogTarget, "Failed to connect to server {} with {}: {}, trying {}", key_url,
               kBuiltinTlsLabel, error, kPlatformTlsLabel);
      // Restarts from the initial value, so the true tried for the built-in back end does not
      // carry over.
      return connect_with_tls_fallback(url, key_url, TlsType::NativeTls, false,
                                       initial_accept_invalid, initial_accept_invalid);
    }
  }
  LOG_ERROR(kLogTarget, "Failed to connect to server {} with {}, err: {}.", key_url, type_name,
            error);
  return client;
}

}  // namespace corvend_remote::trovs_http::http_client
