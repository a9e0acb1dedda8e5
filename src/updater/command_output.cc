/*
 * Extracts words and a uid from command output, leaving the splitting and the handling of white
 * space to the shared Unicode word helpers.
 */
#include "src/updater/command_output.h"

#include <charconv>
#include <utility>

#include "libs/trov_common/src/base/utf8.h"

namespace corvend_remote::updater {

std::vector<std::string> first_words_of_lines(std::string_view output) {
  std::vector<std::string> words;
  for (std::vector<std::string>& line : trov_common::unicode_words_of_lines(output)) {
    if (!line.empty()) words.push_back(std::move(line.front()));
  }
  return words;
}

std::optional<std::uint32_t> parse_uid_output(std::string_view output) {
  const std::vector<std::string> words = trov_common::unicode_words(output);
  // Exactly one word is required: " 501\n" gives 501, while empty output or "501 502" gives
  // nullopt.
  if (words.size() != 1) return std::nullopt;
  std::string_view digits = words.front();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes neither a sign nor white space for an unsigned value, and reports overflow.
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end test refuses trailing characters: "501x" parses as 501 but stops before the "x".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace corvend_remote::updater
