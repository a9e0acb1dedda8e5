#pragma once

// Rewriting of "host:port" targets into WebSocket URLs while "allow-websocket" is "Y", and the
// host:port splitter it uses. Options and the rendezvous server are read afresh on every call;
// no state is kept. Both matchers are linear, so arbitrarily long texts are safe. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trov_common::websocket {

// Whether the whole text is four decimal octets 0-255 (one to three digits each), optionally
// followed by ":" and ASCII digits.
bool matches_ipv4_pattern(std::string_view text) noexcept;

// A signed 32-bit decimal (one optional leading "+" or "-") above 0; none otherwise.
std::optional<std::int32_t> parse_port(std::string_view text) noexcept;

// The host (brackets kept for IPv6) and port of a "host:port" or "[v6]:port" text; none for a
// bare IPv6 address, no ":", more than one ":" outside brackets, or no valid port.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address);

// The WebSocket URL for `address`, or the address unchanged. Never fails.
std::string websocket_url_for(std::string_view address);

}  // namespace trov_common::websocket
