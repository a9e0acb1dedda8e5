/*
 * Implements the byte stream over a plain TCP socket, plus a fallback for writing two buffers. A
 * read or write does one partial transfer and returns its byte count, so callers loop until their
 * data is through.
 */
#include "libs/trov_common/src/tcp/byte_stream.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trov_common::tcp {

namespace asio = boost::asio;

Error io_error(const boost::system::error_code& ec) { return Error(ec.message(), ec.value()); }

asio::awaitable<Result<std::size_t>> ByteStream::write_some_of_two(
    std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  // Sends from one span per call. The caller has to shorten `first` by the returned count;
  // `second` is reached only once `first` is empty.
  co_return co_await write_some(first.empty() ? second : first);
}

asio::awaitable<Result<std::size_t>> TcpSocketStream::read_some(std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  // The peer's orderly close becomes a count of 0. A read into an empty buffer gives 0 too, so the
  // buffer needs room for at least one byte.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return tl::unexpected(io_error(ec));
  co_return n;
}

asio::awaitable<Result<std::size_t>> TcpSocketStream::write_some(
    std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(io_error(ec));
  co_return n;
}

asio::awaitable<Result<std::size_t>> TcpSocketStream::write_some_of_two(
    std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  // The count runs across both buffers: with 4 bytes in `first` and 100 in `second`, 60 means all
  // of `first` and 56 bytes of `second`.
  auto [ec, n] = co_await socket_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(io_error(ec));
  co_return n;
}

asio::awaitable<Status> TcpSocketStream::flush() {
  // The kernel sends what a write handed it; there is nothing held here.
  co_return Status{};
}

}  // namespace trov_common::tcp
