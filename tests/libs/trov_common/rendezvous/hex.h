#pragma once

// Hex spelling of test inputs: bytes separated by blanks, "FF*9" for nine FF bytes.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/bytes_codec/byte_buffer.h"

namespace trov_common::rendezvous::testing {

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);
inline bytes_codec::Bytes hex_bytes(std::string_view hex) {
  return bytes_codec::Bytes::copy_of(from_hex(hex));
}
inline bytes_codec::Bytes text_bytes(std::string_view text) {
  return bytes_codec::Bytes::copy_of(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
// The hex of `value` as a varint, for inputs whose lengths are computed.
std::string varint_hex(std::uint64_t value);
// `hex` repeated `n` times.
std::string repeat_hex(std::string_view hex, std::size_t n);

}  // namespace trov_common::rendezvous::testing

namespace trov_common::rendezvous {
struct RendezvousPacket;
// Test failures show a packet as its encoding.
void PrintTo(const RendezvousPacket& packet, std::ostream* out);
}  // namespace trov_common::rendezvous
