#pragma once

// The narrow byte-stream interface a framed link owns, so the link runs the same over a plain
// TCP socket, a proxied or TLS stream, or an in-memory stream in tests. Each stream is used
// by one task at a time, on the executor it was made for; only one read and one write may be
// pending at once.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::tcp {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into the non-empty `buffer`; 0 means the end of input.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes some of `bytes`; 0 means the stream accepted nothing.
  virtual boost::asio::awaitable<Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) = 0;
  // Writes some of `first` followed by `second` as one run of bytes and returns how many it
  // took from the front of that run. By default it writes from the first non-empty of the
  // two only; streams that can gather both into one write override it.
  virtual boost::asio::awaitable<Result<std::size_t>> write_some_of_two(
      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);
  // Pushes out whatever the stream itself still holds.
  virtual boost::asio::awaitable<Status> flush() = 0;
};

// An I/O error as the link reports it: the system's text and code.
Error io_error(const boost::system::error_code& ec);

// A connected TCP socket. Dropping it closes the socket.
class TcpSocketStream final : public ByteStream {
 public:
  explicit TcpSocketStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<Result<std::size_t>> write_some_of_two(
      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override;
  boost::asio::awaitable<Status> flush() override;

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace trov_common::tcp
