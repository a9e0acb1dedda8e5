#pragma once

// A byte stream to a destination through a parsed proxy: HTTP CONNECT over TCP, HTTP
// CONNECT inside TLS (the TLS stack learnt and remembered per proxy host, with fallbacks),
// or SOCKS5. Each step is bounded by the proxy's time limit. One task on the caller's loop;
// logs under "trov_common::proxy".

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/proxy/proxy_kind.h"
#include "libs/trov_common/src/tcp/byte_stream.h"

namespace trov_common::proxy {

inline constexpr char kProxyLogTarget[] = "trov_common::proxy";

struct ProxiedStream {
  std::unique_ptr<tcp::ByteStream> stream;
  // Local end of the TCP connection to the proxy that carries the tunnel.
  SocketAddress local_addr;
};

// Connects to `target` ("host:port") through `proxy`, bound to `local` when given (else the
// unspecified address of the proxy's family). Proxy failures come back as Errors that carry
// the ProxyFailure (proxy_failure_of).
boost::asio::awaitable<Result<ProxiedStream>> connect_through_proxy(
    const ProxyKind& proxy, std::string_view target, std::optional<SocketAddress> local);

// A TCP connection from `local` to `proxy_addr` within `timeout_ms`, with no-delay on.
boost::asio::awaitable<Result<std::unique_ptr<boost::asio::ip::tcp::socket>>> dial_proxy(
    SocketAddress local, SocketAddress proxy_addr, std::uint64_t timeout_ms);

}  // namespace trov_common::proxy
