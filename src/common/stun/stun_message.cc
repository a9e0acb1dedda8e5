/*
 * Builds the Binding request and reads the response, both byte by byte in network order. The
 * parser checks the header first (length, cookie, transaction id, type), then walks the attributes
 * once, remembering views into the datagram, and only afterwards picks the error or the address to
 * return. read_address decodes both address forms, with the XOR mask built from the same cookie
 * and id that the header check has matched.
 */
#include "src/common/stun/stun_message.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

namespace corvend_remote::common {
namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t kHeaderSize = 20;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kSoftware = 0x8022;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

// Does no bounds check: the caller must know that at + 1 is inside the span.
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The bytes are widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Writes the low 16 bits, high byte first; larger values are cut.
void put16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The address of a (XOR-)MAPPED-ADDRESS value; `mask` is cookie + id for the XOR form.
Result<ip::udp::endpoint> read_address(std::span<const std::uint8_t> value,
                                       const std::array<std::uint8_t, 16>* mask) {
  // The first four bytes are a reserved byte, the family and the port; they must exist before they
  // are read.
  if (value.size() < 4) return trov_common::fail("malformed STUN address attribute");
  const std::uint8_t family = value[1];
  std::uint16_t port = read16(value, 2);
  // The port is masked with the cookie's upper half, 0x2112: a wire value of 0x3326 gives 0x1234,
  // port 4660.
  if (mask) port = static_cast<std::uint16_t>(port ^ (kStunMagicCookie >> 16));
  // The size must fit the family exactly: 4 bytes of head and 4 of address for IPv4, 4 and 16 for
  // IPv6. Any other pairing is malformed.
  if (family == 0x01 && value.size() == 8) {
    ip::address_v4::bytes_type bytes;
    for (std::size_t i = 0; i < 4; ++i) {
      // The first four mask bytes are the cookie, so a wire byte of 0xE1 in first place gives 0xE1
      // ^ 0x21 = 192.
      bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (mask ? (*mask)[i] : 0));
    }
    return ip::udp::endpoint(ip::address_v4(bytes), port);
  }
  if (family == 0x02 && value.size() == 20) {
    ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 16; ++i) {
      // IPv6 uses the whole mask, so its last 12 bytes come out right only with this transaction's
      // id.
      bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (mask ? (*mask)[i] : 0));
    }
    return ip::udp::endpoint(ip::address_v6(bytes), port);
  }
  return trov_common::fail("malformed STUN address attribute");
}

}  // namespace

std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& id) {
  const std::size_t software = sizeof(kStunSoftware) - 1;
  // Attributes are padded to a multiple of four: the 13 characters of the name take 16 bytes.
  const std::size_t padded = (software + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + 4 + padded);
  put16(out, kBindingRequest);
  // The header's length leaves out the header itself: 4 + 16 = 20 here, for a message of 40 bytes.
  put16(out, 4 + padded);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(kStunMagicCookie >> shift));
  }
  out.insert(out.end(), id.begin(), id.end());
  put16(out, kSoftware);
  // The attribute states its unpadded length, 13, so the reader can tell text from padding.
  put16(out, software);
  out.insert(out.end(), kStunSoftware, kStunSoftware + software);
  // Adds the zero padding, here from 37 bytes to 40.
  out.resize(kHeaderSize + 4 + padded, 0);
  return out;
}

Result<ip::udp::endpoint> parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                                      const StunTransactionId& id) {
  if (datagram.size() < kHeaderSize) return trov_common::fail("STUN response too short");
  const std::uint16_t type = read16(datagram, 0);
  const std::size_t length = read16(datagram, 2);
  // The two top bits are zero in every STUN message. The size check above keeps the subtraction
  // from wrapping.
  if ((type & 0xC000) != 0 || length % 4 != 0 || length != datagram.size() - kHeaderSize) {
    return trov_common::fail("malformed STUN message");
  }
  if (read32(datagram, 4) != kStunMagicCookie) {
    return trov_common::fail("STUN magic cookie mismatch");
  }
  if (!std::equal(id.begin(), id.end(), datagram.begin() + 8)) {
    return trov_common::fail("STUN transaction id mismatch");
  }
  if (type != kBindingSuccess && type != kBindingError) {
    return trov_common::fail(fmt::format("unexpected STUN message type 0x{:04x}", type));
  }
  std::array<std::uint8_t, 16> mask{};
  for (std::size_t i = 0; i < 4; ++i) mask[i] = datagram[4 + i];
  std::copy(id.begin(), id.end(), mask.begin() + 4);

  std::optional<std::span<const std::uint8_t>> xor_mapped, mapped, error_code;
  for (std::size_t at = kHeaderSize; at < datagram.size();) {
    if (datagram.size() - at < 4) return trov_common::fail("truncated STUN attribute");
    const std::uint16_t attribute = read16(datagram, at);
    const std::size_t size = read16(datagram, at + 2);
    const std::size_t padded = (size + 3) & ~std::size_t{3};
    // Checked with the padding, so the step at the end of the loop cannot pass the end of the
    // datagram. A size of 5 needs 8 bytes here.
    if (datagram.size() - at - 4 < padded) return trov_common::fail("truncated STUN attribute");
    const auto value = datagram.subspan(at + 4, size);
    // The first occurrence of an attribute counts (RFC 5389, 15).
    if (attribute == kXorMappedAddress && !xor_mapped) xor_mapped = value;
    if (attribute == kMappedAddress && !mapped) mapped = value;
    if (attribute == kErrorCode && !error_code) error_code = value;
    at += 4 + padded;
  }
  if (type == kBindingError) {
    if (error_code && error_code->size() >= 4) {
      // The hundreds digit is in the low three bits of the third byte and the rest in the fourth:
      // 4 and 1 give 401.
      const int code = ((*error_code)[2] & 0x07) * 100 + (*error_code)[3];
      std::string reason((*error_code).begin() + 4, (*error_code).end());
      // Reasons are server text; keep them printable and short in our error.
      reason.erase(std::remove_if(reason.begin(), reason.end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                   reason.end());
      if (reason.size() > 128) reason.resize(128);
      return trov_common::fail(fmt::format("STUN error response {} {}", code, reason));
    }
    return trov_common::fail("STUN error response");
  }
  // The XOR form goes first because some NATs rewrite a plain address they find in the payload. If
  // it is present but malformed, that is the result; the plain form is not tried.
  if (xor_mapped) return read_address(*xor_mapped, &mask);
  if (mapped) return read_address(*mapped, nullptr);
  return trov_common::fail("STUN response without a mapped address");
}

}  // namespace corvend_remote::common
