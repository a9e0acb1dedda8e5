/*
 * Copies well-formed UTF-8 unchanged and puts one U+FFFD in place of each malformed piece, so the
 * result is always valid UTF-8.
 */
#include "src/platform/process/utf8_lossy.h"

#include <cstddef>
#include <cstdint>

namespace corvend_remote::platform {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < bytes.size()) {
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot begin a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t length = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      // Keeps out overlong forms; the limit for 0xED keeps out surrogates.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      // Again no overlong forms, and with 0xF4 nothing above U+10FFFF.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // Only the second byte has the narrowed range; later ones are plain continuations.
    std::size_t k = 1;
    while (k < length && i + k < bytes.size()) {
      const std::uint8_t b = byte(i + k);
      const std::uint8_t min = k == 1 ? lo : std::uint8_t{0x80};
      const std::uint8_t max = k == 1 ? hi : std::uint8_t{0xBF};
      if (b < min || b > max) break;
      ++k;
    }
    if (length != 0 && k == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // The byte that broke the sequence is read afresh: E2 82 41 gives one replacement for two
      // bytes, then "A".
      i += length == 0 ? 1 : k;
    }
  }
  return out;
}

}  // namespace corvend_remote::platform
