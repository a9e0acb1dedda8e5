/*
 * Feeds byte strings to utf8_lossy and compares the full result, covering valid text, truncated
 * sequences and bytes that can never form a character. Each case pairs raw input with the exact
 * output bytes.
 */
#include "src/platform/process/utf8_lossy.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace corvend_remote::platform {
namespace {

struct LossyCase {
  const char* label;
  std::string in;
  std::string out;
};
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.label; }

class Utf8LossyTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8LossyTest, ReplacesEachMaximalIllFormedRun) {
  EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out);
}

// U+FFFD in UTF-8, kept as a literal of its own: in R "A" the escape \xBD ends before the join,
// whereas "\xBDA" would read A as a further hex digit.
#define R "\xEF\xBF\xBD"
// F0 9F is a valid start, so in ThirdByteBad both bytes become one mark and 0x41 survives as A. ED
// cannot be followed by A0, so Surrogate gives one mark for each of its three bytes.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8LossyTest,
                         ::testing::Values(LossyCase{"Ascii", "/usr/bin/a", "/usr/bin/a"},
                                           LossyCase{"ValidMultibyte",
                                                     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                                     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                                           LossyCase{"StrayContinuation", "a\x80z", "a" R "z"},
                                           LossyCase{"TruncatedThenAscii", "\xE2\x82z", R "z"},
                                           LossyCase{"TruncatedAtEnd", "a\xF0\x9F\x98", "a" R},
                                           LossyCase{"Overlong", "\xC0\xAF", R R},
                                           LossyCase{"Surrogate", "\xED\xA0\x80", R R R},
                                           LossyCase{"AboveMaximum", "\xF4\x90\x80\x80", R R R R},
                                           LossyCase{"ThirdByteBad", "\xF0\x9F\x41", R "A"}),
                         [](const auto& p) { return std::string(p.param.label); });
#undef R

}  // namespace
}  // namespace corvend_remote::platform
