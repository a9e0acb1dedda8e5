#pragma once

// Shape tests and port arithmetic on "host:port" texts. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace trov_common::lib {

// Whether the whole text is groups of 1-4 hex digits joined by one or two colons (at least two
// groups), bare or as "[groups]:digits". A shape test only: "::1" and "1::" do not match.
// Linear and without recursion, so arbitrarily long texts are safe.
bool is_ipv6_literal(std::string_view text) noexcept;

// The text with its port moved by `offset`: "host:port" and "[v6]:port" are shifted when the
// port parses as a signed 32-bit decimal greater than 0; everything else comes back unchanged.
// The sum wraps as 32-bit two's complement and is not held to the port range.
std::string shift_port(std::string_view host, std::int32_t offset);

}  // namespace trov_common::lib
