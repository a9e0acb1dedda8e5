#pragma once

// The TCP transport of a network stream to a "host:port" target: through the configured
// proxy whenever proxy settings are present (never falling back to a direct connection), or
// directly, trying the resolver's addresses one after another, each with the full time limit.
// One asynchronous task on the caller's loop; the resolver runs on a worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/config/config_types.h"
#include "libs/trov_common/src/stream/net_stream.h"
#include "libs/trov_common/src/tcp/tcp_link.h"

namespace trov_common::socket_client {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// Opens the route with the proxy settings read once, now, from the configuration.
boost::asio::awaitable<Result<stream::NetStream>> open_tcp_route(
    std::string target, std::optional<SocketAddress> local_address, std::uint64_t timeout_ms);

// The same with the proxy settings given.
boost::asio::awaitable<Result<stream::NetStream>> open_tcp_route_with(
    std::optional<config::Socks5Server> proxy, std::string target,
    std::optional<SocketAddress> local_address, std::uint64_t timeout_ms);

// The direct route: resolves `target` and connects to its addresses in the resolver's order.
// "Failed to connect to <target>" when every candidate failed.
boost::asio::awaitable<Result<tcp::TcpLink>> dial_tcp_link(
    std::string target, std::optional<SocketAddress> local_address, std::uint64_t timeout_ms);

// The same over given candidates (what the resolver answered), shown as `target` in errors.
boost::asio::awaitable<Result<tcp::TcpLink>> dial_candidates(
    std::vector<SocketAddress> candidates, std::string target,
    std::optional<SocketAddress> local_address, std::uint64_t timeout_ms);

// The name synthesize_ipv6_target looks up: "<ip>.<domain>:<port>".
std::string ipv6_synthesis_name(const SocketAddress& address);
// The first IPv6 address the resolver gives for the IPv4 target's wildcard-DNS name (on a
// DNS64 network, the synthesized address). No route calls it.
boost::asio::awaitable<Result<SocketAddress>> synthesize_ipv6_target(SocketAddress address);

}  // namespace trov_common::socket_client
