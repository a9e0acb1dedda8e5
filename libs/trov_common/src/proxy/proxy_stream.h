#pragma once

// The asynchronous steps of a proxied connection on an event loop: resolver calls moved to a
// worker thread, the HTTP CONNECT exchange and the SOCKS5 handshake over a byte stream, and
// the stream that hands CONNECT leftovers to the tunnel first. Each runs on the caller's
// executor and owns its stream exclusively.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/proxy/proxy_failure.h"
#include "libs/trov_common/src/proxy/proxy_kind.h"
#include "libs/trov_common/src/tcp/byte_stream.h"

namespace trov_common::proxy {

// system_resolve on a worker thread; the caller's loop goes on meanwhile.
boost::asio::awaitable<tl::expected<std::vector<SocketAddress>, IoError>> resolve_async(
    std::string name, std::uint16_t port);
// parse_proxy_url with the SOCKS5 lookup on a worker thread.
boost::asio::awaitable<ProxyResult<ProxyKind>> parse_proxy_url_async(std::string text,
                                                                     std::uint64_t timeout_ms);
// The proxy's socket address (HTTP: default port 80, HTTPS: 443; SOCKS5: as stored).
boost::asio::awaitable<ProxyResult<SocketAddress>> resolve_proxy_addr(const ProxyKind& proxy);

// A stream whose first bytes are `prefix`, then whatever `inner` delivers.
class PrefixedStream final : public tcp::ByteStream {
 public:
  PrefixedStream(std::string prefix, std::unique_ptr<tcp::ByteStream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<Status> flush() override;

 private:
  std::string prefix_;
  std::size_t taken_ = 0;
  std::unique_ptr<tcp::ByteStream> inner_;
};

// Sends the CONNECT request for `target` and reads the response head; the stream, now a
// tunnel, with any bytes read past the head delivered first. Not bounded here.
boost::asio::awaitable<ProxyResult<std::unique_ptr<tcp::ByteStream>>> http_connect_exchange(
    std::unique_ptr<tcp::ByteStream> stream, const ProxyKind& proxy, const ProxyTarget& target);

// Our SOCKS5 client's handshake for `target`, with user name and password when given
// (refused before anything is sent when they cannot be sent). Reads nothing past the reply.
boost::asio::awaitable<Status> socks5_handshake(tcp::ByteStream& stream, const ProxyTarget& target,
                                                const std::optional<Credentials>& credentials);

// Writes all of `bytes` and flushes; a stream that accepts nothing fails with write-zero.
boost::asio::awaitable<tl::expected<void, IoError>> write_all(tcp::ByteStream& stream,
                                                              std::span<const std::uint8_t> bytes);

}  // namespace trov_common::proxy
