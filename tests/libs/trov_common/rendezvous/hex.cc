#include "tests/libs/trov_common/rendezvous/hex.h"

#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace trov_common::rendezvous::testing {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(hex)};
  std::string token;
  while (in >> token) {
    std::size_t count = 1;
    if (const auto star = token.find('*'); star != std::string::npos) {
      count = std::stoul(token.substr(star + 1));
      token.resize(star);
    }
    const auto byte = static_cast<std::uint8_t>(std::stoul(token, nullptr, 16));
    out.insert(out.end(), count, byte);
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char digits[4];
  for (const std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    if (!out.empty()) out += ' ';
    out += digits;
  }
  return out;
}

std::string varint_hex(std::uint64_t value) {
  std::vector<std::uint8_t> bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<std::uint8_t>(value));
  return to_hex(bytes);
}

std::string repeat_hex(std::string_view hex, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += hex;
  }
  return out;
}

}  // namespace trov_common::rendezvous::testing

namespace trov_common::rendezvous {
void PrintTo(const RendezvousPacket& packet, std::ostream* out) {
  auto bytes = encode_rendezvous_packet(packet);
  *out << (bytes ? "packet [" + testing::to_hex(*bytes) + "]"
                 : "unencodable packet (" + bytes.error().message + ")");
}
}  // namespace trov_common::rendezvous
