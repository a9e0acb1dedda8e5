/*
 * Converts UUIDs between 16 raw bytes and text, and makes random ones. parse_uuid strips a wrapper
 * first and then reads 32 digits in one loop, with or without hyphens; what uuid_text writes, it
 * reads back to the same bytes.
 */
#include "libs/trov_common/src/uuid/uuid.h"

#include <sodium.h>

namespace trov_common::uuid {
namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) noexcept {
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    // Plain digits would pass the length check below, so the urn form is held to the hyphenated
    // length here.
    if (body.size() != 36) return std::nullopt;
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) return std::nullopt;
  Uuid out{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit(body[i]);
    if (v < 0) return std::nullopt;
    std::uint8_t& byte = out[digits / 2];
    // The first digit of a pair sets the high half and the second joins it: 4f gives 0x40, then
    // 0x4F.
    byte = static_cast<std::uint8_t>(digits % 2 == 0 ? v << 4 : byte | v);
    ++digits;
  }
  return out;
}

std::string uuid_text(const Uuid& u) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0xF]);
  }
  return out;
}

Uuid new_uuid_v4() noexcept {
  Uuid u{};
  randombytes_buf(u.data(), u.size());
  // The version and variant overwrite six bits, leaving 122 random ones: 0xFF becomes 0x4F here
  // and 0xBF in byte 8.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::string new_uuid_v4_text() { return uuid_text(new_uuid_v4()); }

}  // namespace trov_common::uuid
