// The hand-written IPv6-literal matcher against std::regex with the pattern it stands for, on
// texts up to 256 bytes (longer ones can overflow the regex engine's stack), and the port
// shift against a reading of its rule built on std::from_chars.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/lib/address.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::regex& pattern() {
  // Built once and kept, since compiling a regex for each input is slow. Each run of colons needs
  // hex digits before it, so "1::2" matches and "::1" does not; the bracketed form must end in a
  // port.
  static const std::regex p(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return p;
}

// Gives at least one piece: "a:" yields "a" and an empty piece, and text without the separator
// comes back whole. The pieces are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  out.push_back(text);
  return out;
}

std::string expected_shift(const std::string& text, bool literal, std::int32_t offset) {
  std::string_view sep = ":";
  if (literal) {
    if (text.empty() || text[0] != '[') return text;
    sep = "]:";
  } else if (text.find(':') == std::string::npos) {
    return text;
  }
  const std::vector<std::string_view> pieces = split(text, sep);
  // A second separator leaves the text unchanged: "a:b:1" splits into three pieces.
  if (pieces.size() != 2) return text;
  std::string_view port = pieces[1];
  // from_chars takes a minus sign but not a plus sign.
  if (!port.empty() && port[0] == '+') {
    port.remove_prefix(1);
    if (!port.empty() && port[0] == '-') return text;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // An empty port, trailing characters, a value beyond 32 bits, zero and negatives all leave the
  // text as it was.
  if (ec != std::errc() || end != port.data() + port.size() || value <= 0) return text;
  // Adding as unsigned wraps where signed overflow would be undefined: 2147483647 shifted by 1
  // gives -2147483648.
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) +
                                             static_cast<std::uint32_t>(offset));
  return std::string(pieces[0]) + std::string(sep) + std::to_string(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto offset = static_cast<std::int32_t>(std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                                std::uint32_t{data[2]} << 16 |
                                                std::uint32_t{data[3]} << 24);
  const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  const bool literal = trov_common::lib::is_ipv6_literal(text);
  // Only the regex comparison is limited by length; the shift is compared for every text.
  if (text.size() <= 256) check(literal == std::regex_match(text, pattern()));
  check(trov_common::lib::shift_port(text, offset) == expected_shift(text, literal, offset));
  return 0;
}
