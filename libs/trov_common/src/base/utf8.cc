/*
 * Walks byte strings one UTF-8 sequence at a time. utf8_sequence_at judges the bytes at a position
 * and says how far to step; validation, lossy conversion, trimming and word splitting are loops
 * around it that differ in how they treat an ill-formed step. A step takes at least one byte, so
 * these loops end on any input. code_point does no checking of its own and is called only on
 * sequences already found valid.
 */
#include "libs/trov_common/src/base/utf8.h"

#include <cstdint>

namespace trov_common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point of a well-formed sequence.
char32_t code_point(std::string_view sequence) noexcept {
  const auto lead = static_cast<std::uint8_t>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The mask for the lead byte narrows with the length: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
  char32_t c = lead & (0x7Fu >> sequence.size());
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    c = (c << 6) | (static_cast<std::uint8_t>(sequence[k]) & 0x3Fu);
  }
  return c;
}

}  // namespace

Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at) noexcept {
  const auto b0 = static_cast<std::uint8_t>(bytes[at]);
  if (b0 < 0x80) return {1, true};
  std::size_t length = 0;
  // Only the second byte has a narrowed range; it rules out overlongs, surrogates and
  // values above U+10FFFF. Later bytes are plain continuations.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence, so it is
    // one bad byte by itself.
    return {1, false};
  }
  std::size_t k = 1;
  while (k < length && at + k < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[at + k]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  // A broken or cut-off sequence reports just its acceptable prefix: E2 82 41 gives size 2 and
  // invalid, and 41 is then read afresh as the next step.
  return {k, k == length};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    if (!sequence.valid) return false;
    i += sequence.size;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one bad byte turns into the three bytes of U+FFFD, so the result can
  // outgrow it.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    out.append(sequence.valid ? bytes.substr(i, sequence.size) : kReplacement);
    i += sequence.size;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    // Caught ahead of the three-byte branch, which would otherwise encode the surrogate.
    out.append(kReplacement);
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.append(kReplacement);
  }
}

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Sequence sequence = utf8_sequence_at(text, 0);
    if (!sequence.valid || !is_unicode_space(code_point(text.substr(0, sequence.size)))) break;
    text.remove_prefix(sequence.size);
  }
  while (!text.empty()) {
    // Finds the last sequence from behind by stepping back over continuation bytes to a possible
    // lead.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Sequence sequence = utf8_sequence_at(text, start);
    // The sequence must reach exactly to the end. For a space followed by a stray 0x80, `start`
    // lands on the space, its size of 1 falls short, and trimming stops.
    if (!sequence.valid || start + sequence.size != text.size() ||
        !is_unicode_space(code_point(text.substr(start)))) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::vector<std::string> unicode_words(std::string_view bytes) {
  std::vector<std::string> words;
  bool in_word = false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    // An ill-formed step becomes U+FFFD and counts as part of a word, never as a separator.
    const std::string_view piece = sequence.valid ? bytes.substr(i, sequence.size) : kReplacement;
    i += sequence.size;
    if (sequence.valid && is_unicode_space(code_point(piece))) {
      in_word = false;
      continue;
    }
    if (!in_word) words.emplace_back();
    words.back().append(piece);
    in_word = true;
  }
  return words;
}

std::vector<std::vector<std::string>> unicode_words_of_lines(std::string_view bytes) {
  // A line break is never part of a sequence, so splitting the bytes first changes nothing.
  std::vector<std::vector<std::string>> lines;
  std::size_t start = 0;
  // A final line break adds no extra line, but an empty line in between gives an empty list:
  // "a\n\nb\n" yields three entries.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    lines.push_back(unicode_words(bytes.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

}  // namespace trov_common
