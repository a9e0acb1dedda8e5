#pragma once

// Reading the text the session tools print: words of lines and decimal uids.
// Pure functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvend_remote::updater {

// The first white-space-separated word of each line of `output` (lines end at "\n", a "\r"
// before it dropped); lines without a word are skipped. Invalid UTF-8 is replaced first.
std::vector<std::string> first_words_of_lines(std::string_view output);
// `output` trimmed of Unicode white space and read as a decimal unsigned 32-bit number: one
// optional leading "+", then digits only, no overflow. Invalid UTF-8 is replaced first.
std::optional<std::uint32_t> parse_uid_output(std::string_view output);

}  // namespace corvend_remote::updater
