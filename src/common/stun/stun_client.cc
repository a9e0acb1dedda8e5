/*
 * Asks a STUN server, over the caller's UDP socket, which address it sees the socket's datagrams
 * come from. stun_binding connects the socket, builds one request and then alternates between
 * sending it and a timed receive_once, until a datagram arrives, the socket fails or the attempts
 * run out. Every send carries the same transaction id, so a late answer to an earlier send still
 * matches when parse_stun_binding_response checks it.
 */
#include "src/common/stun/stun_client.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/lib/timing.h"
#include "src/common/stun/stun_message.h"

namespace corvend_remote::common {
namespace {

namespace asio = boost::asio;
using trov_common::Error;
using trov_common::Result;

// Large enough for any STUN response; a longer one is cut and then fails to parse.
constexpr std::size_t kMaxDatagram = 1500;

Error socket_error(const boost::system::error_code& ec) { return Error(ec.message(), ec.value()); }

// Fills the caller's buffer by reference, so that buffer must outlive the receive.
asio::awaitable<Result<std::size_t>> receive_once(asio::ip::udp::socket& socket,
                                                  std::array<std::uint8_t, kMaxDatagram>& buffer) {
  auto [ec, n] =
      co_await socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(socket_error(ec));
  co_return n;
}

}  // namespace

asio::awaitable<Result<asio::ip::udp::endpoint>> stun_binding(asio::ip::udp::socket& socket,
                                                              asio::ip::udp::endpoint server) {
  boost::system::error_code ec;
  // Connecting a UDP socket sends nothing; it fixes the peer that async_send needs, and the socket
  // stays connected after the return.
  socket.connect(server, ec);
  if (ec) co_return tl::unexpected(socket_error(ec));

  StunTransactionId id;
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) co_return trov_common::fail("libsodium could not be initialised");
  randombytes_buf(id.data(), id.size());
  const std::vector<std::uint8_t> request = stun_binding_request(id);
  std::array<std::uint8_t, kMaxDatagram> buffer;

  // 10000 ms / 1000 ms gives 10 sends, each followed by up to one second of waiting.
  const auto attempts = kStunGiveUp / kStunResendInterval;
  for (auto attempt = 0; attempt < attempts; ++attempt) {
    auto [send_ec, sent] =
        co_await socket.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (send_ec) co_return tl::unexpected(socket_error(send_ec));
    auto received = co_await trov_common::lib::with_timeout(
        static_cast<std::uint64_t>(kStunResendInterval.count()), receive_once(socket, buffer));
    if (!received) continue;  // nothing within the second: send again
    if (!*received) co_return tl::unexpected(received->error());
    co_return parse_stun_binding_response(std::span(buffer.data(), **received), id);
  }
  co_return trov_common::fail("STUN request timed out");
}

}  // namespace corvend_remote::common
