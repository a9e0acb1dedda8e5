/*
 * Exercises the UTF-8 helpers for lossy reading, validity, encoding, white space, splitting into
 * words and lines, and trimming. Most tests are tables of labelled cases whose label becomes the
 * test's name. The lossy table feeds two tests, so each entry checks both the repaired text and
 * the validity answer. Words and lines are expected to come out already repaired, whereas trimming
 * returns a broken tail as it was.
 */
#include "libs/trov_common/src/base/utf8.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trov_common {
namespace {

// UTF-8 form of U+FFFD. As a macro it joins with neighbouring literals, as in "a" R "z". The space
// after it matters: R directly before a quote would start a raw string literal instead.
#define R "\xEF\xBF\xBD"

struct LossyCase {
  const char* label;
  std::string in;
  std::string out;
};
// GoogleTest finds this overload through the argument's namespace and prints the label rather than
// the raw bytes.
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.label; }

class Utf8LossyTest : public ::testing::TestWithParam<LossyCase> {};

// A sequence that is well formed until it breaks off counts as one run: F0 9F 98 at the end gives
// one replacement. E0 80 80 gives three, because 80 may not follow E0 and so each byte fails on
// its own.
TEST_P(Utf8LossyTest, ReplacesEachMaximalIllFormedRun) {
  EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out);
}

// Valid text is exactly the text that the lossy reading leaves alone.
TEST_P(Utf8LossyTest, ValidExactlyWhenUnchanged) {
  // The entry whose input is itself U+FFFD matters here: it is valid, so a check that looked for
  // the replacement character in the output would wrongly refuse it.
  EXPECT_EQ(is_valid_utf8(GetParam().in), GetParam().in == GetParam().out);
}

// Boundaries holds the first or last code points of each length: U+007F, U+0080, U+07FF, U+0800
// and U+FFFF. Texts with a NUL are built with an explicit length, since a string made from the
// bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8LossyTest,
    ::testing::Values(LossyCase{"Empty", "", ""}, LossyCase{"Ascii", "/usr/bin/a", "/usr/bin/a"},
                      LossyCase{"ShortAscii", "ok", "ok"},
                      LossyCase{"ValidMultibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      LossyCase{"Boundaries", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF",
                                "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
                      LossyCase{"HighestScalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      LossyCase{"ReplacementCharacterItself", R, R},
                      LossyCase{"StrayContinuation", "a\x80z", "a" R "z"},
                      LossyCase{"InvalidLeadByte", "\xFF", R},
                      LossyCase{"TruncatedThenAscii", "\xE2\x82z", R "z"},
                      LossyCase{"TruncatedFourByteThenAscii",
                                "\xF0\x9F"
                                "x",
                                R "x"},
                      LossyCase{"TruncatedAtEnd", "a\xF0\x9F\x98", "a" R},
                      LossyCase{"TruncatedAlone", "\xF0\x9F\x98", R},
                      LossyCase{"Overlong", "\xC0\xAF", R R},
                      LossyCase{"OverlongLeadThenContinuation", std::string("\xC0\x80", 2), R R},
                      LossyCase{"OverlongThreeBytes", "\xE0\x80\x80", R R R},
                      LossyCase{"Surrogate", "\xED\xA0\x80", R R R},
                      LossyCase{"AboveMaximum", "\xF4\x90\x80\x80", R R R R},
                      LossyCase{"ThirdByteBad", "\xF0\x9F\x41", R "A"},
                      LossyCase{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& p) { return std::string(p.param.label); });

// The values sit on both sides of each change in length: 0x7F takes one byte and 0x80 two, 0x7FF
// two and 0x800 three, 0xFFFF three and 0x10000 four. Surrogates and values above 0x10FFFF have no
// UTF-8 form, so they give the replacement character.
TEST(AppendUtf8Test, EncodesScalarsAndReplacesTheRest) {
  const struct {
    char32_t c;
    std::string utf8;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, R},
      {0xDFFF, R},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, R},
      {0xFFFFFFFF, R},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appends, never replaces
    append_utf8(out, c.c);
    // The cast yields a number that std::hex can format; since C++20 a narrow stream has no usable
    // output operator for char32_t.
    EXPECT_EQ(out, "x" + c.utf8) << "U+" << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(IsUnicodeSpaceTest, WhiteSpacePropertyOnly) {
  // The block from 0x2000 to 0x200A is probed at its ends and middle here, and just outside them,
  // at 0x1FFF and 0x200B, in the list below.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) {
    EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Neighbours, and format characters that look blank but are not white space.
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,
                             0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,
                             0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
  for (char32_t c : others) {
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

struct WordsCase {
  const char* label;
  std::string in;
  // Expected words in order. A run of several blanks gives no empty entries.
  std::vector<std::string> words;
};
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.label; }

class UnicodeWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(UnicodeWordsTest, SplitsAtWhiteSpace) {
  EXPECT_EQ(unicode_words(GetParam().in), GetParam().words);
}

// Some literals are split after an escape because a hex escape takes in every hex digit that
// follows: "\xFFb" would be one escape, not FF and then b. In TruncatedSpaceIsNoSpace, E3 80
// begins the three-byte space U+3000 but b breaks it off, so it becomes a replacement inside the
// word and does not split it.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnicodeWordsTest,
    ::testing::Values(WordsCase{"Empty", "", {}}, WordsCase{"BlanksOnly", " \t\r\n\v\f", {}},
                      WordsCase{"OneWord", "alice", {"alice"}},
                      WordsCase{"RepeatedAndEdgeBlanks", "  a \t\t b   c  ", {"a", "b", "c"}},
                      WordsCase{"UnicodeSpaces",
                                "a\xC2\xA0"
                                "b\xE2\x80\x83"
                                "c\xE3\x80\x80"
                                "d",
                                {"a", "b", "c", "d"}},
                      WordsCase{"ZeroWidthSpaceIsNoSpace",
                                "a\xE2\x80\x8B"
                                "b",
                                {"a\xE2\x80\x8B"
                                 "b"}},
                      WordsCase{"MultibyteKept",
                                "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
                                {"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}},
                      WordsCase{"InvalidReplacedInsideWord",
                                "a\xFF"
                                "b x",
                                {"a" R "b", "x"}},
                      WordsCase{"TruncatedSpaceIsNoSpace",
                                "a\xE3\x80"
                                "b",
                                {"a" R "b"}},
                      WordsCase{"InvalidAlone", "\x80", {R}}),
    [](const auto& p) { return std::string(p.param.label); });

struct LinesCase {
  const char* label;
  std::string in;
  // One inner list of words for each line; a blank line is an empty inner list.
  std::vector<std::vector<std::string>> lines;
};
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.label; }

class UnicodeWordsOfLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(UnicodeWordsOfLinesTest, SplitsLinesThenWords) {
  EXPECT_EQ(unicode_words_of_lines(GetParam().in), GetParam().lines);
}

// "\n \na\n\n" is cut into an empty line, a blank, "a" and an empty line, which makes four
// entries; the final newline adds no fifth. U+0085 and U+2028 are white space and so part words,
// but they do not end a line.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnicodeWordsOfLinesTest,
    ::testing::Values(LinesCase{"Empty", "", {}}, LinesCase{"NoFinalNewline", "a b", {{"a", "b"}}},
                      LinesCase{"FinalNewlineEndsTheLastLine", "a b\n", {{"a", "b"}}},
                      LinesCase{"BlankLinesKeptEmpty", "\n \na\n\n", {{}, {}, {"a"}, {}}},
                      LinesCase{"CrLf", "a b\r\nc\r\n", {{"a", "b"}, {"c"}}},
                      LinesCase{"NextLineAndLineSeparatorDoNotEndLines",
                                "a\xC2\x85"
                                "b\xE2\x80\xA8"
                                "c",
                                {{"a", "b", "c"}}},
                      LinesCase{"TruncatedBeforeNewline", "a\xE2\x82\nb", {{"a" R}, {"b"}}}),
    [](const auto& p) { return std::string(p.param.label); });

#undef R

// Views are enough here, as the literals behind them live as long as the program.
struct TrimCase {
  const char* label;
  std::string_view text;
  std::string_view trimmed;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimTest,
    ::testing::Values(TrimCase{"ascii", " \t\r\nab c\n\v\f", "ab c"},
                      TrimCase{"wide_spaces", "\u3000\u00A0ab\u2029\u0085", "ab"},
                      TrimCase{"only_space", " \u2003 ", ""}, TrimCase{"empty", "", ""},
                      TrimCase{"not_white_space",
                               "\x1C"
                               "ab\u200B",
                               "\x1C"
                               "ab\u200B"},
                      TrimCase{"truncated_tail_kept", " ab\xE2\x80", "ab\xE2\x80"}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace trov_common
