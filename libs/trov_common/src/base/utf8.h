#pragma once

// UTF-8 reading and writing shared by everything that turns outside bytes into text.
// Pure functions; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trov_common {

// One step through UTF-8 text: a well-formed sequence, or the maximal ill-formed subpart
// that stands for one U+FFFD.
struct Utf8Sequence {
  std::size_t size = 0;  // bytes taken, at least 1
  bool valid = false;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;
// The sequence that starts at `at` (which must be inside `bytes`).
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at) noexcept;
// `bytes` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 bytes of `c`; a surrogate or a value above U+10FFFF gives U+FFFD.
void append_utf8(std::string& out, char32_t c);
// Whether `c` has the Unicode White_Space property.
bool is_unicode_space(char32_t c) noexcept;
// `text` (well-formed UTF-8) without the Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text) noexcept;
// The words of `bytes` split at Unicode white space, ill-formed UTF-8 replaced first.
std::vector<std::string> unicode_words(std::string_view bytes);
// unicode_words of each line of `bytes`; lines end at "\n" (a "\r" before it is white space).
std::vector<std::vector<std::string>> unicode_words_of_lines(std::string_view bytes);

}  // namespace trov_common
