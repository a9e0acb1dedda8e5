/*
 * Opens a tunnel to a target through a proxy by resolving the proxy, dialling it and running the
 * handshake its form calls for. HTTP and SOCKS5 proxies use the dialled connection directly. For
 * HTTPS the TLS cache picks the first stack, and a failed attempt with the built-in one may lead
 * to another attempt on a fresh connection. What such a tunnel succeeded with is written back to
 * the cache under the proxy's URL. Dialling and handshake are each given the proxy's full time
 * limit, so a call with fallbacks can last several times as long.
 */
#include "libs/trov_common/src/proxy/proxy_connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/proxy/proxy_stream.h"
#include "libs/trov_common/src/tcp/bind_reusable_socket.h"
#include "libs/trov_common/src/tls/tls_cache.h"
#include "libs/trov_common/src/verifier/native_tls.h"
#include "libs/trov_common/src/verifier/tls_client_config.h"
#include "libs/trov_common/src/verifier/tls_stream.h"

namespace trov_common::proxy {

namespace asio = boost::asio;
using tcp_socket = asio::ip::tcp::socket;
using tls::TlsType;

namespace {

constexpr char kLogTarget[] = "trov_common::proxy";

using Tunnel = std::unique_ptr<tcp::ByteStream>;

// What one HTTPS attempt works with.
struct HttpsAttempt {
  // proxy and target are references, so both must outlive every attempt; they do because
  // connect_through_proxy awaits the whole procedure. The struct is filled by position in three
  // places, which must follow any change in field order.
  const ProxyKind& proxy;
  const ProxyTarget& target;
  std::string url;
  SocketAddress local;
  SocketAddress proxy_addr;
  // An empty choice is used as false, but it also marks that accepting invalid certificates has
  // not been tried yet.
  std::optional<bool> choice;              // the accept-invalid answer this attempt uses
  // Kept unchanged through the retries so that the switch to NativeTls can go back to it.
  std::optional<bool> starting;            // the answer the procedure began with
  // When true, a failure of the built-in stack is final and NativeTls is not tried.
  bool remembered = false;                 // whether the first TLS type came from the cache
  std::unique_ptr<tcp_socket> connection;  // present for the first attempt only
};

// Pairs the stream with the local end of its own connection, which differs from the first one's
// after a fallback.
struct TunnelAt {
  Tunnel stream;
  SocketAddress local_addr;
};

Error timed_out() { return Error(std::string(lib::kDeadlineElapsed)); }

// The first call hands over the connection already made; a later attempt has none and dials again
// with the same local and proxy addresses.
asio::awaitable<Result<std::unique_ptr<tcp_socket>>> take_or_dial(HttpsAttempt& a) {
  if (a.connection) co_return std::move(a.connection);
  co_return co_await dial_proxy(a.local, a.proxy_addr, a.proxy.timeout_ms);
}

// TLS with `config` for the proxy's host name, then CONNECT inside it.
asio::awaitable<ProxyResult<Tunnel>> tls_then_connect(std::unique_ptr<tcp_socket> socket,
                                                      const HttpsAttempt& a,
                                                      Result<verifier::TlsClientConfig> config,
                                                      bool native) {
  // The host name is settled before the TLS configuration is looked at, so a bad name is the
  // failure reported when both are wrong.
  auto name = proxy_host_name(a.proxy);
  if (!name) co_return fail_proxy(std::move(name.error()));
  if (!config) {
    // native selects only the kind of failure. No handshake has taken place yet, so the verify
    // result is 0.
    if (native) co_return fail_proxy(ProxyFailure::native_tls({config.error().message, 0}));
    co_return fail_proxy(ProxyFailure::io(IoError::from_error(config.error())));
  }
  auto tls = co_await verifier::tls_connect(std::move(*socket), *config, *name);
  if (!tls) {
    if (native) {
      co_return fail_proxy(
          ProxyFailure::native_tls({tls.error().message, tls.error().verify_result}));
    }
    // A system error code is kept as such when there is one; otherwise only the message survives.
    co_return fail_proxy(ProxyFailure::io(
        tls.error().os_code != 0 ? IoError::from_os(tls.error().os_code)
                                 : IoError::custom(IoError::Kind::Other, tls.error().message)));
  }
  co_return co_await http_connect_exchange(std::move(*tls), a.proxy, a.target);
}

// The last resort, or the first choice when the cache says NativeTls. A failure here goes straight
// to the caller with no further fallback.
asio::awaitable<Result<TunnelAt>> https_proxy_tunnel(HttpsAttempt a) {
  auto socket = co_await take_or_dial(a);
  if (!socket) co_return tl::unexpected(socket.error());
  boost::system::error_code ec;
  // Read before the socket is moved into the TLS stream; afterwards this object can no longer
  // tell.
  const SocketAddress local = (*socket)->local_endpoint(ec);
  auto timed = co_await lib::with_timeout(
      a.proxy.timeout_ms,
      tls_then_connect(std::move(*socket), a,
                       verifier::native_tls_connector(a.choice.value_or(false)), true));
  // The outer result tells whether the time limit was kept, the inner one how the handshake went.
  if (!timed) co_return tl::unexpected(timed_out());
  if (!*timed) co_return tl::unexpected(timed->error().to_error());
  // Reached only after the proxy has also accepted the CONNECT, so a stack that merely completed
  // TLS is not remembered.
  tls::remember_tls_choice(a.url, TlsType::NativeTls, a.choice.value_or(false));
  co_return TunnelAt{std::move(**timed), local};
}

// With nothing cached the order is built-in TLS with false, built-in TLS with true, then NativeTls
// with the starting answer. If an answer is cached without a TLS type, the middle step is skipped.
// A dial error or a time-out ends the procedure at once.
asio::awaitable<Result<TunnelAt>> https_proxy_with_fallback(HttpsAttempt a) {
  auto socket = co_await take_or_dial(a);
  if (!socket) co_return tl::unexpected(socket.error());
  boost::system::error_code ec;
  const SocketAddress local = (*socket)->local_endpoint(ec);
  // The coroutine reads a through the closure, so the closure has to stay alive until the await
  // below is over.
  auto attempt = [&](std::unique_ptr<tcp_socket> s) -> asio::awaitable<ProxyResult<Tunnel>> {
    // The server name must be one the built-in client can check.
    auto name = proxy_host_name(a.proxy);
    if (!name || !is_valid_server_name(*name)) {
      co_return fail_proxy(ProxyFailure::address_resolution("invalid dns name"));
    }
    co_return co_await tls_then_connect(
        std::move(s), a, verifier::tls_client_config(a.choice.value_or(false)), false);
  };
  auto timed = co_await lib::with_timeout(a.proxy.timeout_ms, attempt(std::move(*socket)));
  // A time-out ends the procedure: a stack that hangs would hang again.
  if (!timed) co_return tl::unexpected(timed_out());
  if (*timed) {
    tls::remember_tls_choice(a.url, TlsType::BuiltinTls, a.choice.value_or(false));
    co_return TunnelAt{std::move(**timed), local};
  }
  const ProxyFailure failure = std::move(timed->error());
  // Any ProxyFailure leads here, including a refused CONNECT, not just a TLS error.
  if (!a.choice.has_value()) {
    LOG_WARN(kLogTarget,
             "Falling back to BuiltinTls accepting invalid certificates for the HTTPS proxy "
             "server");
    // The choice is now set, so the recursion cannot take this branch a second time. The
    // connection is null because the failed handshake used up the old one.
    HttpsAttempt next{a.proxy, a.target,   a.url,        a.local, a.proxy_addr,
                      true,    a.starting, a.remembered, nullptr};
    co_return co_await https_proxy_with_fallback(std::move(next));
  }
  if (a.remembered) {
    LOG_ERROR(kLogTarget, "Failed to connect to the HTTPS proxy server: {}.", failure.debug());
    co_return tl::unexpected(failure.to_error());
  }
  LOG_WARN(kLogTarget, "Falling back to NativeTls for the HTTPS proxy server");
  // starting is passed as the choice too, which drops the true that the built-in retry may have
  // set.
  HttpsAttempt next{a.proxy,    a.target,   a.url,        a.local, a.proxy_addr,
                    a.starting, a.starting, a.remembered, nullptr};
  co_return co_await https_proxy_tunnel(std::move(next));
}

}  // namespace

// Binds first and then connects, so the connection leaves from the requested local address.
asio::awaitable<Result<std::unique_ptr<tcp_socket>>> dial_proxy(SocketAddress local,
                                                                SocketAddress proxy_addr,
                                                                std::uint64_t timeout_ms) {
  const auto executor = co_await asio::this_coro::executor;
  auto bound = tcp::bind_reusable_socket(executor, local);
  if (!bound) co_return tl::unexpected(bound.error());
  auto socket = std::make_unique<tcp_socket>(std::move(*bound));
  auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
    // as_tuple delivers the error code as a value, so a refused connection does not surface as an
    // exception.
    auto [ec] = co_await socket->async_connect(proxy_addr, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto timed = co_await lib::with_timeout(timeout_ms, connect());
  if (!timed) co_return tl::unexpected(timed_out());
  if (*timed) co_return tl::unexpected(tcp::io_error(*timed));
  boost::system::error_code ignored;
  // Failing to set no-delay does not fail the dial.
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

asio::awaitable<Result<ProxiedStream>> connect_through_proxy(const ProxyKind& proxy,
                                                             std::string_view target_text,
                                                             std::optional<SocketAddress> local) {
  LOG_TRACE(kLogTarget, "Connect to proxy server");
  auto proxy_addr = co_await resolve_proxy_addr(proxy);
  // The proxy address and the target text are both settled before dialling, so a malformed target
  // opens no connection.
  if (!proxy_addr) co_return tl::unexpected(proxy_addr.error().to_error());
  auto target = target_from_text(target_text);
  if (!target) co_return tl::unexpected(target.error().to_error());
  const SocketAddress bind_to = local.value_or(
      SocketAddress(proxy_addr->address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                  : asio::ip::address(asio::ip::address_v4::any()),
                    0));
  auto socket = co_await dial_proxy(bind_to, *proxy_addr, proxy.timeout_ms);
  if (!socket) co_return tl::unexpected(socket.error());
  boost::system::error_code ec;
  // Taken while the socket is still here; the HTTP and SOCKS5 branches move it away and return
  // this value.
  const SocketAddress local_addr = (*socket)->local_endpoint(ec);
  if (ec) co_return tl::unexpected(tcp::io_error(ec));
  const std::string addr_text = socket_address_text(*proxy_addr);

  switch (proxy.form) {
    case ProxyKind::Form::Http: {
      LOG_TRACE(kLogTarget, "Connect to remote http proxy server: {}", addr_text);
      auto plain = std::make_unique<tcp::TcpSocketStream>(std::move(**socket));
      auto timed = co_await lib::with_timeout(
          proxy.timeout_ms, http_connect_exchange(std::move(plain), proxy, *target));
      if (!timed) co_return tl::unexpected(timed_out());
      if (!*timed) co_return tl::unexpected(timed->error().to_error());
      co_return ProxiedStream{std::move(**timed), local_addr};
    }
    case ProxyKind::Form::Https: {
      LOG_TRACE(kLogTarget, "Connect to remote https proxy server: {}", addr_text);
      // The key for both cache lookups and for what the attempts remember.
      const std::string url = "https://" + proxy_authority(proxy);
      const std::optional<TlsType> cached = tls::cached_tls_type(url);
      const std::optional<bool> starting = tls::cached_accept_invalid(url);
      HttpsAttempt first{proxy,
                         *target,
                         url,
                         bind_to,
                         *proxy_addr,
                         starting,
                         starting,
                         cached.has_value(),
                         std::move(*socket)};
      Result<TunnelAt> tunnel;
      // Without a cached type the built-in stack goes first, as it is the one with fallbacks.
      switch (cached.value_or(TlsType::BuiltinTls)) {
        case TlsType::BuiltinTls:
          tunnel = co_await https_proxy_with_fallback(std::move(first));
          break;
        case TlsType::NativeTls:
          tunnel = co_await https_proxy_tunnel(std::move(first));
          break;
        case TlsType::Plain:
          co_return fail("Unreachable, TlsType::Plain in HTTPS proxy");
      }
      if (!tunnel) co_return tl::unexpected(tunnel.error());
      // After a fallback the tunnel runs over that attempt's own connection.
      co_return ProxiedStream{std::move(tunnel->stream), tunnel->local_addr};
    }
    case ProxyKind::Form::Socks5: {
      LOG_TRACE(kLogTarget, "Connect to remote socket5 proxy server: {}", addr_text);
      auto plain = std::make_unique<tcp::TcpSocketStream>(std::move(**socket));
      // The handshake borrows the stream, so the same object is returned as the tunnel; the HTTP
      // exchange takes its stream over and returns one.
      auto timed = co_await lib::with_timeout(proxy.timeout_ms,
                                              socks5_handshake(*plain, *target, proxy.credentials));
      if (!timed) co_return tl::unexpected(timed_out());
      if (!*timed) co_return tl::unexpected(timed->error());
      co_return ProxiedStream{std::move(plain), local_addr};
    }
  }
  co_return fail("Unknown proxy form");
}

}  // namespace trov_common::proxy
