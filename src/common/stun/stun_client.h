#pragma once

// One STUN Binding transaction (RFC 5389) over a UDP socket of the caller's loop. The socket
// is connected to the server first, so datagrams from other senders never reach it. Runs on
// the loop that owns the socket.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::common {

inline constexpr std::chrono::milliseconds kStunResendInterval{1000};
inline constexpr std::chrono::milliseconds kStunGiveUp{10000};

// Sends a Binding request with a random 96-bit transaction id to `server`, again every
// second, and gives up after 10 seconds. The first datagram from the server decides: the
// address it reports, or its fault.
boost::asio::awaitable<trov_common::Result<boost::asio::ip::udp::endpoint>> stun_binding(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint server);

}  // namespace corvend_remote::common
