#pragma once

// STUN Binding messages (RFC 5389): the request this client sends and the reading of the
// server's response. Pure functions over bytes; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::common {

using trov_common::Error;
using trov_common::Result;

inline constexpr char kStunSoftware[] = "CorvendRemote";
inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

using StunTransactionId = std::array<std::uint8_t, 12>;

// A Binding request with `id` and the SOFTWARE attribute.
std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& id);

// The address a Binding success response for `id` reports: XOR-MAPPED-ADDRESS, else
// MAPPED-ADDRESS. Any other datagram (another cookie or id, an error response, a message that
// does not parse, no address) is an error.
Result<boost::asio::ip::udp::endpoint> parse_stun_binding_response(
    std::span<const std::uint8_t> datagram, const StunTransactionId& id);

}  // namespace corvend_remote::common
