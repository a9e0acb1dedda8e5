/*
 * Turns a target text into a connected link in one of two ways. With proxy settings present,
 * route_link parses the proxy URL, adds credentials and asks for a tunnel, handing over the target
 * as unresolved text. Without them, dial_tcp_link resolves the target and dial_candidates binds
 * and connects a fresh socket per address until one succeeds. Both ways end in a TcpLink, which
 * open_tcp_route_with wraps in a NetStream; failures travel back as Result values.
 */
#include "libs/trov_common/src/socket_client/tcp_route.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/config/proxy.h"
#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/proxy/proxy_connect.h"
#include "libs/trov_common/src/proxy/proxy_stream.h"
#include "libs/trov_common/src/socket_client/ipv6_synthesis_domain.h"
#include "libs/trov_common/src/tcp/bind_reusable_socket.h"

namespace trov_common::socket_client {

namespace asio = boost::asio;

namespace {

// bind_reusable_socket takes the socket's family from the local address, so the wildcard has to
// match the candidate: an IPv6 candidate cannot be reached from a socket bound to the IPv4
// wildcard. Port 0 lets the kernel pick a free port.
SocketAddress unspecified_like(const SocketAddress& candidate) {
  if (candidate.address().is_v6()) return {asio::ip::address_v6::any(), 0};
  return {asio::ip::address_v4::any(), 0};
}

// What the system resolver makes of "host:port": a socket address literal as it is, else the
// host looked up with the port after the last ":".
asio::awaitable<Result<std::vector<SocketAddress>>> resolve_target(std::string_view target) {
  if (auto literal = proxy::parse_socket_address(target)) {
    co_return std::vector<SocketAddress>{*literal};
  }
  // Splitting at the last colon gives "relay:443" the host "relay" and the port text "443". A
  // target without a colon fails before any lookup; no default port is assumed.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) co_return fail("invalid socket address");
  const auto port = proxy::parse_port(target.substr(colon + 1));
  if (!port) co_return fail("invalid port value");
  auto answer = co_await proxy::resolve_async(std::string(target.substr(0, colon)), *port);
  if (!answer) co_return tl::unexpected(Error(answer.error().message, answer.error().os_code));
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<Result<tcp::TcpLink>> dial_candidates(std::vector<SocketAddress> candidates,
                                                      std::string target,
                                                      std::optional<SocketAddress> local_address,
                                                      std::uint64_t timeout_ms) {
  const auto executor = co_await asio::this_coro::executor;
  // An empty list skips the loop and yields the same final error as a list whose candidates all
  // failed; a candidate's own connect error is not kept. With three candidates and a limit of 3000
  // ms, the connects can take about 9 seconds together.
  for (const SocketAddress& candidate : candidates) {
    // A given `local_address` fixes the socket's family for every candidate, so candidates of the
    // other family fail to connect and are passed over.
    auto bound =
        tcp::bind_reusable_socket(executor, local_address.value_or(unspecified_like(candidate)));
    if (!bound) continue;
    asio::ip::tcp::socket socket = std::move(*bound);
    auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
      // as_tuple delivers a refused connection as a value; a thrown exception would leave the loop
      // before the next candidate is tried.
      auto [ec] = co_await socket.async_connect(candidate, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    // Each candidate gets the whole limit, counted from its own start.
    auto timed = co_await lib::with_timeout(timeout_ms, connect());
    // An empty `timed` means the limit passed first; a set error code inside it means the connect
    // itself failed. Both move on to the next candidate.
    if (!timed || *timed) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // local_endpoint resets `ec`, so a failure to set no_delay does not stop the connection, while
    // a failure to read the local address does.
    const SocketAddress local = socket.local_endpoint(ec);
    if (ec) co_return tl::unexpected(tcp::io_error(ec));
    co_return tcp::TcpLink(std::make_unique<tcp::TcpSocketStream>(std::move(socket)), local);
  }
  co_return fail(fmt::format("Failed to connect to {}", target));
}

asio::awaitable<Result<tcp::TcpLink>> dial_tcp_link(std::string target,
                                                    std::optional<SocketAddress> local_address,
                                                    std::uint64_t timeout_ms) {
  // Resolution itself is not bounded by the time limit.
  auto candidates = co_await resolve_target(target);
  if (!candidates) co_return tl::unexpected(candidates.error());
  co_return co_await dial_candidates(std::move(*candidates), target, local_address, timeout_ms);
}

namespace {

asio::awaitable<Result<tcp::TcpLink>> route_link(std::optional<config::Socks5Server> settings,
                                                 std::string target,
                                                 std::optional<SocketAddress> local_address,
                                                 std::uint64_t timeout_ms) {
  if (!settings) co_return co_await dial_tcp_link(std::move(target), local_address, timeout_ms);
  auto parsed = co_await proxy::parse_proxy_url_async(settings->proxy, timeout_ms);
  if (!parsed) co_return tl::unexpected(parsed.error().to_error());
  // The settings' credentials count only as a pair; else the URL's own (or none) stay.
  if (!settings->username.empty() && !settings->password.empty()) {
    proxy::attach_proxy_credentials(*parsed, settings->username, settings->password);
  }
  auto tunnel = co_await proxy::connect_through_proxy(*parsed, target, local_address);
  if (!tunnel) co_return tl::unexpected(tunnel.error());
  co_return tcp::TcpLink(std::move(tunnel->stream), tunnel->local_addr);
}

}  // namespace

asio::awaitable<Result<stream::NetStream>> open_tcp_route_with(
    std::optional<config::Socks5Server> settings, std::string target,
    std::optional<SocketAddress> local_address, std::uint64_t timeout_ms) {
  auto link =
      co_await route_link(std::move(settings), std::move(target), local_address, timeout_ms);
  if (!link) co_return tl::unexpected(link.error());
  co_return stream::NetStream(std::move(*link));
}

asio::awaitable<Result<stream::NetStream>> open_tcp_route(
    std::string target, std::optional<SocketAddress> local_address, std::uint64_t timeout_ms) {
  co_return co_await open_tcp_route_with(config::socks_proxy_settings(), std::move(target),
                                         local_address, timeout_ms);
}

std::string ipv6_synthesis_name(const SocketAddress& address) {
  return fmt::format("{}.{}:{}", address.address().to_string(), kIpv6SynthesisDomain,
                     address.port());
}

asio::awaitable<Result<SocketAddress>> synthesize_ipv6_target(SocketAddress address) {
  auto answer = co_await proxy::resolve_async(
      fmt::format("{}.{}", address.address().to_string(), kIpv6SynthesisDomain), address.port());
  if (!answer) co_return tl::unexpected(Error(answer.error().message, answer.error().os_code));
  // The answer may list IPv4 addresses as well; they are skipped, and an answer without any IPv6
  // address ends in the error below.
  for (const SocketAddress& a : *answer) {
    if (a.address().is_v6()) co_return a;
  }
  co_return fail(std::string("Failed to get ipv6 from ") + kIpv6SynthesisDomain);
}

}  // namespace trov_common::socket_client
