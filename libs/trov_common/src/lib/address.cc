/*
 * Recognises IPv6-shaped texts and moves the port of a host text. shift_port runs the shape test
 * first, because its answer decides which separator sets the port apart. The text is then split
 * there and the port parsed, moved and written back; when a step does not fit, the text is
 * returned as it came.
 */
#include "libs/trov_common/src/lib/address.h"

#include <optional>
#include <vector>

namespace trov_common::lib {
namespace {

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Matches "(h{1,4}:{1,2})+h{1,4}" at the front of `text` and returns the length of the
// longest match, or 0. Hex runs and colon runs alternate, so the longest match is the only
// candidate the whole-text patterns need.
std::size_t match_groups(std::string_view text) noexcept {
  std::size_t at = 0;
  std::size_t groups = 0;
  std::size_t last_group_end = 0;
  while (true) {
    std::size_t run = 0;
    // Counting up to five tells an overlong run from a full one; such a run gives 0 even after
    // good groups.
    while (at < text.size() && is_hex(text[at]) && run < 5) {
      ++at;
      ++run;
    }
    if (run == 0 || run > 4) return 0;
    ++groups;
    last_group_end = at;
    std::size_t colons = 0;
    while (at < text.size() && text[at] == ':' && colons < 3) {
      ++at;
      ++colons;
    }
    if (colons == 0 || colons > 2) break;
    if (at == text.size() || !is_hex(text[at])) break;
  }
  // Trailing colons are left out of the length: "a:b:" gives 3, not 4, so it fails a whole-text
  // comparison.
  return groups >= 2 ? last_group_end : 0;
}

// A signed 32-bit decimal: an optional sign, then at least one digit and nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Stopping past 2^31 keeps the int64 from overflowing on long input. 2^31 itself passes so
    // that -2147483648 can be read; the range test below refuses it without a minus.
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Gives at least one piece, each a view into `text`. The separator must not be empty, or the
// search would never move on.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string shifted(std::string_view text, std::string_view separator, std::int32_t offset) {
  const std::vector<std::string_view> pieces = split(text, separator);
  if (pieces.size() != 2) return std::string(text);
  const std::optional<std::int32_t> port = parse_i32(pieces[1]);
  if (!port || *port <= 0) return std::string(text);
  // Added as unsigned because signed overflow is undefined: 2147483647 plus 1 becomes -2147483648.
  // The port is written anew, so "h:080" with offset 1 gives "h:81".
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(*port) +
                                             static_cast<std::uint32_t>(offset));
  std::string out(pieces[0]);
  out += separator;
  out += std::to_string(sum);
  return out;
}

}  // namespace

bool is_ipv6_literal(std::string_view text) noexcept {
  // match_groups gives 0 for empty text, which would equal its size and count as a match.
  if (text.empty()) return false;
  if (text[0] != '[') return match_groups(text) == text.size();
  const std::size_t inner = match_groups(text.substr(1));
  if (inner == 0) return false;
  std::string_view rest = text.substr(1 + inner);
  if (rest.size() < 3 || rest[0] != ']' || rest[1] != ':') return false;
  rest.remove_prefix(2);
  for (const char c : rest) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::string shift_port(std::string_view host, std::int32_t offset) {
  if (is_ipv6_literal(host)) {
    if (host[0] != '[') return std::string(host);
    // The address holds colons itself, so the split is made at "]:", turning "[a:b]:80" into
    // "[a:b" and "80".
    return shifted(host, "]:", offset);
  }
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return shifted(host, ":", offset);
}

}  // namespace trov_common::lib
