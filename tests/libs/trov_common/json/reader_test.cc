#include "libs/trov_common/src/json/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/libs/trov_common/json/test_text.h"

namespace trov_common::json {
namespace {

using testing::hold_all;
using testing::nested_arrays;
using testing::skip_all;

std::optional<ErrorKind> kind_of(const DecodeStatus& s) {
  if (s) return std::nullopt;
  return s.error().kind;
}
template <class T>
std::optional<ErrorKind> kind_of(const DecodeResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

// ---- Whole texts: grammar and UTF-8, checked alike by the skip and by the held parse.

struct TextCase {
  const char* name;
  std::string text;
  std::optional<ErrorKind> error;  // nullopt: accepted
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class WholeTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(WholeTextTest, SkipAndHoldAgree) {
  const TextCase& c = GetParam();
  EXPECT_EQ(kind_of(skip_all(c.text)), c.error) << "skip of " << c.text;
  EXPECT_EQ(kind_of(hold_all(c.text)), c.error) << "hold of " << c.text;
}

constexpr auto kAccepted = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Grammar, WholeTextTest,
    ::testing::Values(
        TextCase{"Null", "null", kAccepted}, TextCase{"True", "true", kAccepted},
        TextCase{"False", "false", kAccepted}, TextCase{"Zero", "0", kAccepted},
        TextCase{"FloatExp", "-1.5e+3", kAccepted}, TextCase{"EmptyString", "\"\"", kAccepted},
        TextCase{"EmptyArray", "[]", kAccepted}, TextCase{"EmptyObject", "{}", kAccepted},
        TextCase{"AllFourBlanks", " \t\n\r[ 1 , \"a\" , { \"k\" : [ ] } ]\r\n\t ", kAccepted},
        TextCase{"RepeatedKey", "{\"a\":1,\"a\":2}", kAccepted},
        TextCase{"EscapedNul", "\"\\u0000\"", kAccepted}, TextCase{"Empty", "", ErrorKind::kEof},
        TextCase{"OnlyBlanks", " \n", ErrorKind::kEof},
        TextCase{"CutLiteral", "nul", ErrorKind::kEof},
        TextCase{"WrongLiteral", "nulx", ErrorKind::kSyntax},
        TextCase{"CapitalTrue", "True", ErrorKind::kSyntax},
        TextCase{"NaN", "NaN", ErrorKind::kSyntax},
        TextCase{"MinusInfinity", "-Infinity", ErrorKind::kSyntax},
        TextCase{"ArrayTrailingComma", "[1,]", ErrorKind::kTrailingComma},
        TextCase{"ObjectTrailingComma", "{\"a\":1,}", ErrorKind::kTrailingComma},
        TextCase{"LeadingComma", "[,1]", ErrorKind::kSyntax},
        TextCase{"DoubleComma", "[1,,2]", ErrorKind::kSyntax},
        TextCase{"MissingComma", "[1 2]", ErrorKind::kSyntax},
        TextCase{"MissingColon", "{\"a\" 1}", ErrorKind::kSyntax},
        TextCase{"BareKey", "{a:1}", ErrorKind::kSyntax},
        TextCase{"NumberKey", "{1:2}", ErrorKind::kSyntax},
        TextCase{"SingleQuotes", "{'a':1}", ErrorKind::kSyntax},
        TextCase{"MissingValue", "{\"a\":}", ErrorKind::kSyntax},
        TextCase{"KeyWithoutValue", "{\"a\"}", ErrorKind::kSyntax},
        TextCase{"LoneComma", "{,}", ErrorKind::kSyntax},
        TextCase{"MismatchedBrace", "[1}", ErrorKind::kSyntax},
        TextCase{"MismatchedBracket", "{\"a\":1]", ErrorKind::kSyntax},
        TextCase{"OpenArray", "[", ErrorKind::kEof}, TextCase{"OpenObject", "{", ErrorKind::kEof},
        TextCase{"CutArray", "[1", ErrorKind::kEof},
        TextCase{"CutString", "\"abc", ErrorKind::kEof},
        TextCase{"TrailingText", "[1]x", ErrorKind::kTrailingCharacters},
        TextCase{"TwoValues", "[1] [2]", ErrorKind::kTrailingCharacters},
        TextCase{"ExtraBrace", "{}}", ErrorKind::kTrailingCharacters},
        TextCase{"GluedLiterals", "truefalse", ErrorKind::kTrailingCharacters},
        TextCase{"BlockComment", "/*c*/1", ErrorKind::kSyntax},
        TextCase{"LineComment", "// c\n1", ErrorKind::kSyntax},
        TextCase{"CommentAfter", "1 // c", ErrorKind::kTrailingCharacters},
        TextCase{"ByteOrderMark", "\xEF\xBB\xBF{}", ErrorKind::kSyntax},
        TextCase{"VerticalTab", "\v1", ErrorKind::kSyntax},
        TextCase{"FormFeed", "\f1", ErrorKind::kSyntax},
        TextCase{"NoBreakSpace",
                 "\xC2\xA0"
                 "1",
                 ErrorKind::kSyntax},
        TextCase{"LeadingZero", "01", ErrorKind::kTrailingCharacters},
        TextCase{"LeadingZeroInArray", "[01]", ErrorKind::kSyntax},
        TextCase{"BareMinus", "-", ErrorKind::kEof},
        TextCase{"SpacedMinus", "- 1", ErrorKind::kSyntax},
        TextCase{"PlusSign", "+1", ErrorKind::kSyntax},
        TextCase{"NoFractionDigits", "1.", ErrorKind::kEof},
        TextCase{"DotExponent", "1.e5", ErrorKind::kSyntax},
        TextCase{"LeadingDot", ".5", ErrorKind::kSyntax},
        TextCase{"NoExponentDigits", "1e+", ErrorKind::kEof},
        TextCase{"Hex", "0x10", ErrorKind::kTrailingCharacters}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Utf8, WholeTextTest,
    ::testing::Values(TextCase{"TwoByte", "\"h\xC3\xA9\"", kAccepted},
                      TextCase{"FourByte", "\"\xF0\x9F\x98\x80\"", kAccepted},
                      TextCase{"StrayFF", "\"\xFF\"", ErrorKind::kInvalidUtf8},
                      TextCase{"Overlong", "\"\xC0\xAF\"", ErrorKind::kInvalidUtf8},
                      TextCase{"Truncated", "\"\xE2\x82\"", ErrorKind::kInvalidUtf8},
                      TextCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", ErrorKind::kInvalidUtf8},
                      TextCase{"AboveMax", "\"\xF4\x90\x80\x80\"", ErrorKind::kInvalidUtf8},
                      TextCase{"ContinuationAlone", "\x80", ErrorKind::kInvalidUtf8},
                      // The whole payload is checked, not only what gets read.
                      TextCase{"AfterTheValue", "1 \xFF", ErrorKind::kInvalidUtf8}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Strings: unescaping on every path, and the same refusals inside skipped values.

struct StringCase {
  const char* name;
  std::string json;                    // a JSON string literal
  std::optional<std::string> decoded;  // nullopt: refused with `error`
  ErrorKind error = ErrorKind::kSyntax;
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.json); }

class StringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringTest, DecodedOnEveryPath) {
  const StringCase& c = GetParam();
  auto direct = [&]() -> DecodeResult<std::string> {
    TROV_JSON_ASSIGN(Reader r, Reader::open(c.json));
    TROV_JSON_ASSIGN(std::string s, r.read_string());
    TROV_JSON_TRY(r.finish());
    return s;
  }();
  const auto held = hold_all(c.json);
  // Inside a value that is only skipped: as an element and as a key.
  const auto skipped_element = skip_all("[1,{\"k\":[" + c.json + "]}]");
  const auto skipped_key = skip_all("{" + c.json + ":0}");
  if (c.decoded) {
    ASSERT_TRUE(direct) << error_kind_name(direct.error().kind);
    EXPECT_EQ(*direct, *c.decoded);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->as_string().value(), *c.decoded);
    EXPECT_TRUE(skipped_element);
    EXPECT_TRUE(skipped_key);
  } else {
    EXPECT_EQ(kind_of(direct), c.error);
    EXPECT_EQ(kind_of(held), c.error);
    EXPECT_EQ(kind_of(skipped_element), c.error);
    EXPECT_EQ(kind_of(skipped_key), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, StringTest,
    ::testing::Values(
        StringCase{"Plain", "\"abc\"", "abc"},
        StringCase{"SimpleEscapes", R"("\n\t\r\b\f\/\\\"")", "\n\t\r\b\f/\\\""},
        StringCase{"EscapesBetweenText", R"("a\nb\tc")", "a\nb\tc"},
        StringCase{"Ascii", R"("\u0041")", "A"}, StringCase{"TwoByte", R"("\u00e9")", "\xC3\xA9"},
        StringCase{"ThreeByte", R"("\u20AC")", "\xE2\x82\xAC"},
        StringCase{"Pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        StringCase{"PairUpperCase", R"("x\uD83D\uDE00y")", "x\xF0\x9F\x98\x80y"},
        StringCase{"Nul", R"("\u0000")", std::string(1, '\0')},
        StringCase{"RawUtf8", "\"\xC3\xA9\"", "\xC3\xA9"},
        StringCase{"UnknownLetter", R"("\x")", std::nullopt, ErrorKind::kInvalidEscape},
        StringCase{"Apostrophe", R"("\'")", std::nullopt, ErrorKind::kInvalidEscape},
        StringCase{"ShortHex", R"("\u12")", std::nullopt, ErrorKind::kInvalidEscape},
        StringCase{"BadHex", R"("\u12G4")", std::nullopt, ErrorKind::kInvalidEscape},
        StringCase{"LoneHigh", R"("\ud800")", std::nullopt, ErrorKind::kLoneSurrogate},
        StringCase{"HighThenText", R"("\ud800x")", std::nullopt, ErrorKind::kLoneSurrogate},
        StringCase{"HighThenNonLow", R"("\ud800\u0041")", std::nullopt, ErrorKind::kLoneSurrogate},
        StringCase{"HighThenHigh", R"("\ud800\ud800")", std::nullopt, ErrorKind::kLoneSurrogate},
        StringCase{"LoneLow", R"("\udc00")", std::nullopt, ErrorKind::kLoneSurrogate},
        StringCase{"LowThenHigh", R"("\ude00\ud83d")", std::nullopt, ErrorKind::kLoneSurrogate},
        StringCase{"RawControl", "\"a\x01\"", std::nullopt, ErrorKind::kControlCharacter},
        StringCase{"RawTab", "\"a\tb\"", std::nullopt, ErrorKind::kControlCharacter},
        StringCase{"RawNewlineAfterEscape", "\"\\n\n\"", std::nullopt,
                   ErrorKind::kControlCharacter},
        StringCase{"Unterminated", R"("ab\n)", std::nullopt, ErrorKind::kEof}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Numbers: the three classes and where their ranges end.

struct NumberCase {
  const char* text;
  Number want;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

void expect_same_number(const Number& got, const Number& want, const char* text) {
  EXPECT_EQ(got.kind, want.kind) << text;
  EXPECT_EQ(got.u, want.u) << text;
  EXPECT_EQ(got.i, want.i) << text;
  // Bit equality tells -0 from 0.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.f), std::bit_cast<std::uint64_t>(want.f))
      << text << ": " << got.f << " vs " << want.f;
}

TEST_P(NumberTest, ClassifiedAlikeOnBothPaths) {
  const NumberCase& c = GetParam();
  auto direct = [&]() -> DecodeResult<Number> {
    TROV_JSON_ASSIGN(Reader r, Reader::open(c.text));
    TROV_JSON_ASSIGN(Number n, r.read_number());
    TROV_JSON_TRY(r.finish());
    return n;
  }();
  ASSERT_TRUE(direct) << c.text;
  expect_same_number(*direct, c.want, c.text);
  const auto held = hold_all(c.text);
  ASSERT_TRUE(held);
  expect_same_number(held->as_number().value(), c.want, c.text);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Classes, NumberTest,
    ::testing::Values(
        NumberCase{"0", Number::of_unsigned(0)}, NumberCase{"5", Number::of_unsigned(5)},
        NumberCase{"18446744073709551615", Number::of_unsigned(18446744073709551615ULL)},
        NumberCase{"18446744073709551616", Number::of_float(18446744073709551616.0)},
        NumberCase{"123456789012345678901234567890",
                   Number::of_float(123456789012345678901234567890.0)},
        NumberCase{"-1", Number::of_negative(-1)},
        NumberCase{"-9223372036854775808",
                   Number::of_negative(std::numeric_limits<std::int64_t>::min())},
        NumberCase{"-9223372036854775809", Number::of_float(-9223372036854775809.0)},
        NumberCase{"-0", Number::of_float(-0.0)}, NumberCase{"-0.0", Number::of_float(-0.0)},
        NumberCase{"0.0", Number::of_float(0.0)}, NumberCase{"5.0", Number::of_float(5.0)},
        NumberCase{"5e0", Number::of_float(5.0)}, NumberCase{"1E2", Number::of_float(100.0)},
        NumberCase{"1e-2", Number::of_float(0.01)}, NumberCase{"1.5e+3", Number::of_float(1500.0)},
        NumberCase{"4.9e-324", Number::of_float(std::numeric_limits<double>::denorm_min())},
        // Beyond the double range a number takes its IEEE rounding, infinite or zero.
        NumberCase{"1e400", Number::of_float(kInf)}, NumberCase{"-1e400", Number::of_float(-kInf)},
        NumberCase{"0.1e310", Number::of_float(kInf)},
        NumberCase{"100000000000000000000e290", Number::of_float(kInf)},
        NumberCase{"1e-400", Number::of_float(0.0)}, NumberCase{"-1e-400", Number::of_float(-0.0)},
        NumberCase{"10e-325", Number::of_float(0.0)},
        NumberCase{"0.00001e-330", Number::of_float(0.0)}));

// Integer places: no fraction, no exponent, within the width. Accepted values print back
// as their text.
enum class Width { kU8, kI32, kU32, kI64, kU64 };

struct IntegerCase {
  std::string text;
  Width width;
  std::optional<ErrorKind> error;
};

template <IntegerPlace T>
std::pair<DecodeResult<std::string>, DecodeResult<std::string>> read_both(std::string_view text) {
  auto direct = [&]() -> DecodeResult<std::string> {
    TROV_JSON_ASSIGN(Reader r, Reader::open(text));
    TROV_JSON_ASSIGN(const T v, r.read_integer<T>());
    TROV_JSON_TRY(r.finish());
    return std::to_string(v);
  }();
  auto held = [&]() -> DecodeResult<std::string> {
    TROV_JSON_ASSIGN(const BufferedValue v, hold_all(text));
    TROV_JSON_ASSIGN(const T i, v.as_integer<T>());
    return std::to_string(i);
  }();
  return {direct, held};
}

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.text; }

class IntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerTest, RangeAndClassOnBothPaths) {
  const IntegerCase& c = GetParam();
  std::pair<DecodeResult<std::string>, DecodeResult<std::string>> got;
  switch (c.width) {
    case Width::kU8:
      got = read_both<std::uint8_t>(c.text);
      break;
    case Width::kI32:
      got = read_both<std::int32_t>(c.text);
      break;
    case Width::kU32:
      got = read_both<std::uint32_t>(c.text);
      break;
    case Width::kI64:
      got = read_both<std::int64_t>(c.text);
      break;
    case Width::kU64:
      got = read_both<std::uint64_t>(c.text);
      break;
  }
  for (const auto* r : {&got.first, &got.second}) {
    EXPECT_EQ(kind_of(*r), c.error) << c.text;
    if (!c.error && *r) {
      EXPECT_EQ(**r, c.text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, IntegerTest,
    ::testing::Values(IntegerCase{"0", Width::kU8, kAccepted},
                      IntegerCase{"255", Width::kU8, kAccepted},
                      IntegerCase{"256", Width::kU8, ErrorKind::kInvalidValue},
                      IntegerCase{"-1", Width::kU8, ErrorKind::kInvalidValue},
                      IntegerCase{"1.0", Width::kU8, ErrorKind::kInvalidType},
                      IntegerCase{"2147483647", Width::kI32, kAccepted},
                      IntegerCase{"-2147483648", Width::kI32, kAccepted},
                      IntegerCase{"2147483648", Width::kI32, ErrorKind::kInvalidValue},
                      IntegerCase{"-2147483649", Width::kI32, ErrorKind::kInvalidValue},
                      IntegerCase{"5e0", Width::kI32, ErrorKind::kInvalidType},
                      IntegerCase{"-0", Width::kI32, ErrorKind::kInvalidType},
                      IntegerCase{"\"5\"", Width::kI32, ErrorKind::kInvalidType},
                      IntegerCase{"true", Width::kI32, ErrorKind::kInvalidType},
                      IntegerCase{"null", Width::kI32, ErrorKind::kInvalidType},
                      IntegerCase{"4294967295", Width::kU32, kAccepted},
                      IntegerCase{"4294967296", Width::kU32, ErrorKind::kInvalidValue},
                      IntegerCase{"-1", Width::kU32, ErrorKind::kInvalidValue},
                      IntegerCase{"9223372036854775807", Width::kI64, kAccepted},
                      IntegerCase{"-9223372036854775808", Width::kI64, kAccepted},
                      IntegerCase{"9223372036854775808", Width::kI64, ErrorKind::kInvalidValue},
                      IntegerCase{"-9223372036854775809", Width::kI64, ErrorKind::kInvalidType},
                      IntegerCase{"5.0", Width::kI64, ErrorKind::kInvalidType},
                      IntegerCase{"18446744073709551615", Width::kU64, kAccepted},
                      IntegerCase{"18446744073709551616", Width::kU64, ErrorKind::kInvalidType},
                      IntegerCase{"-5", Width::kU64, ErrorKind::kInvalidValue}));

TEST(FlagTest, OnlyTheTwoLiterals) {
  for (const char* text : {"true", "false", "1", "0", "\"true\"", "null"}) {
    const bool literal = std::string_view(text) == "true" || std::string_view(text) == "false";
    auto direct = [&]() -> DecodeResult<bool> {
      TROV_JSON_ASSIGN(Reader r, Reader::open(text));
      return r.read_bool();
    }();
    const auto held = hold_all(text).and_then([](const BufferedValue& v) { return v.as_bool(); });
    EXPECT_EQ(direct.has_value(), literal) << text;
    EXPECT_EQ(held.has_value(), literal) << text;
    if (literal) {
      EXPECT_EQ(*direct, std::string_view(text) == "true");
    }
    if (!literal) {
      EXPECT_EQ(kind_of(direct), ErrorKind::kInvalidType) << text;
    }
  }
}

// ---- Cursor: commas and closers inside arrays, objects and tuples.

struct SeqCase {
  const char* text;
  std::vector<int> elements;
  std::optional<ErrorKind> error;
};

class ElementsTest : public ::testing::TestWithParam<SeqCase> {};

TEST_P(ElementsTest, ReadsEachElementOnce) {
  const SeqCase& c = GetParam();
  auto got = [&]() -> DecodeResult<std::vector<int>> {
    TROV_JSON_ASSIGN(Reader r, Reader::open(c.text));
    TROV_JSON_TRY(r.begin_array());
    std::vector<int> out;
    Seq seq;
    for (;;) {
      TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
      if (!more) break;
      TROV_JSON_ASSIGN(const int v, r.read_integer<int>());
      out.push_back(v);
    }
    EXPECT_EQ(r.budget(), Reader::kNestingBudget);
    TROV_JSON_TRY(r.finish());
    return out;
  }();
  EXPECT_EQ(kind_of(got), c.error) << c.text;
  if (got) {
    EXPECT_EQ(*got, c.elements);
  }
}

INSTANTIATE_TEST_SUITE_P(Arrays, ElementsTest,
                         ::testing::Values(SeqCase{"[1,2,3]", {1, 2, 3}, kAccepted},
                                           SeqCase{"[]", {}, kAccepted},
                                           SeqCase{" [ 1 ] ", {1}, kAccepted},
                                           SeqCase{"[1,]", {}, ErrorKind::kTrailingComma},
                                           SeqCase{"[1 2]", {}, ErrorKind::kSyntax},
                                           SeqCase{"[,1]", {}, ErrorKind::kSyntax},
                                           SeqCase{"[1", {}, ErrorKind::kEof},
                                           SeqCase{"[1]]", {}, ErrorKind::kTrailingCharacters}));

struct TupleEndCase {
  const char* text;  // a tuple of two integers
  std::optional<ErrorKind> error;
};

class TupleEndTest : public ::testing::TestWithParam<TupleEndCase> {};

TEST_P(TupleEndTest, ClosesAfterTheLastElement) {
  const TupleEndCase& c = GetParam();
  auto got = [&]() -> DecodeStatus {
    TROV_JSON_ASSIGN(Reader r, Reader::open(c.text));
    TROV_JSON_TRY(r.begin_array());
    Seq seq;
    for (int i = 0; i < 2; ++i) {
      TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
      EXPECT_TRUE(more);
      TROV_JSON_TRY(r.read_integer<int>());
    }
    TROV_JSON_TRY(r.end_array());
    EXPECT_EQ(r.budget(), Reader::kNestingBudget);
    return r.finish();
  }();
  EXPECT_EQ(kind_of(got), c.error) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Tuples, TupleEndTest,
                         ::testing::Values(TupleEndCase{"[1,2]", kAccepted},
                                           TupleEndCase{"[1, 2 ] ", kAccepted},
                                           TupleEndCase{"[1,2,]", ErrorKind::kTrailingComma},
                                           TupleEndCase{"[1,2, ]", ErrorKind::kTrailingComma},
                                           TupleEndCase{"[1,2,3]", ErrorKind::kTrailingCharacters},
                                           TupleEndCase{"[1,2 3]", ErrorKind::kTrailingCharacters},
                                           TupleEndCase{"[1,2", ErrorKind::kEof}));

TEST(KeysTest, UnescapedInTextOrderWithRepeats) {
  auto r = Reader::open(R"({"\u0074":1, "b" :2,"a\"b":3,"\u0074":4})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->begin_object());
  std::vector<std::pair<std::string, int>> got;
  Seq seq;
  std::string_view key;
  while (r->next_key(seq, key).value()) {
    std::string k(key);
    got.emplace_back(k, r->read_integer<int>().value());
  }
  EXPECT_TRUE(r->finish());
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, int>>{{"t", 1}, {"b", 2}, {"a\"b", 3}, {"t", 4}}));
}

TEST(PeekTest, JudgesByTheFirstCharacter) {
  const std::pair<const char*, ValueKind> cases[] = {{" null", ValueKind::kNull},
                                                     {"tru", ValueKind::kBool},
                                                     {"f", ValueKind::kBool},
                                                     {"-x", ValueKind::kNumber},
                                                     {"7", ValueKind::kNumber},
                                                     {"\"", ValueKind::kString},
                                                     {"[", ValueKind::kArray},
                                                     {"{", ValueKind::kObject},
                                                     {" \r\n", ValueKind::kEnd},
                                                     {"x", ValueKind::kInvalid},
                                                     {"\xEF\xBB\xBF", ValueKind::kInvalid}};
  for (const auto& [text, kind] : cases) {
    auto r = Reader::open(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->peek(), kind) << text;
  }
}

// ---- Nesting budget: 127 levels may be open; skipped values have no limit.

class BudgetTest : public ::testing::TestWithParam<std::size_t> {};

DecodeStatus descend(Reader& r) {
  TROV_JSON_TRY(r.begin_array());
  Seq seq;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
    if (!more) return {};
    TROV_JSON_TRY(descend(r));
  }
}

// Keeps the whole text's value as held content would be kept, then reads it through.
DecodeStatus keep_all(std::string_view text) {
  TROV_JSON_ASSIGN(Reader r, Reader::open(text));
  TROV_JSON_ASSIGN(Reader kept, r.hold_value());
  EXPECT_TRUE(kept.held());
  TROV_JSON_TRY(kept.skip_value());
  TROV_JSON_TRY(kept.finish());
  return r.finish();
}

TEST_P(BudgetTest, DecodedAndHeldCountEveryLevel) {
  const std::size_t depth = GetParam();
  const std::string text = nested_arrays(depth);
  const bool fits = depth <= 127;
  auto direct = [&]() -> DecodeStatus {
    TROV_JSON_ASSIGN(Reader r, Reader::open(text));
    TROV_JSON_TRY(descend(r));
    return r.finish();
  }();
  EXPECT_EQ(kind_of(direct), fits ? std::nullopt : std::optional(ErrorKind::kDepthLimit));
  EXPECT_EQ(kind_of(hold_all(text)), fits ? std::nullopt : std::optional(ErrorKind::kDepthLimit));
  EXPECT_EQ(kind_of(keep_all(text)), fits ? std::nullopt : std::optional(ErrorKind::kDepthLimit));
  EXPECT_TRUE(skip_all(text));
}

TEST(HoldValueTest, KeepsOneValueWithTheBudgetLeftAndStandsAfterIt) {
  auto r = Reader::open(R"([ {"a":[1,"x\u00e9"]} , 3 ])");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->begin_array());
  Seq seq;
  ASSERT_EQ(r->next_element(seq), true);
  auto kept = r->hold_value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->budget(), Reader::kNestingBudget - 1);
  EXPECT_FALSE(r->held());
  auto value = kept->read_buffered();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, *hold_all(R"({"a":[1,"x\u00e9"]})"));
  EXPECT_TRUE(kept->finish());
  ASSERT_EQ(r->next_element(seq), true);
  EXPECT_EQ(r->read_integer<int>(), 3);
}

INSTANTIATE_TEST_SUITE_P(Depths, BudgetTest, ::testing::Values(1, 125, 126, 127, 128, 129));

// The envelope object is the first level, the held record object the second, so a value
// inside the record may nest 125 arrays when held; when the record is read from the text
// that value is only skipped and may nest at any depth.
std::string record_with_deep_member(std::size_t depth, bool content_first) {
  const std::string content = "{\"text\":\"a\",\"x\":" + nested_arrays(depth) + "}";
  return content_first ? "{\"c\":" + content + ",\"t\":\"ChatMessage\"}"
                       : "{\"t\":\"ChatMessage\",\"c\":" + content + "}";
}

DecodeStatus read_envelope(std::string_view text, bool hold_content) {
  TROV_JSON_ASSIGN(Reader r, Reader::open(text));
  TROV_JSON_TRY(r.begin_object());
  Seq seq;
  std::string_view key;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) break;
    if (key == "t") {
      TROV_JSON_TRY(r.read_string_view());
    } else if (hold_content) {
      TROV_JSON_TRY(r.read_buffered());  // content before its tag: held whole
    } else {
      // Content after its tag: the record is decoded, its unknown member skipped.
      TROV_JSON_TRY(r.begin_object());
      Seq members;
      std::string_view member;
      for (;;) {
        TROV_JSON_ASSIGN(const bool more_members, r.next_key(members, member));
        if (!more_members) break;
        if (member == "text") {
          TROV_JSON_TRY(r.read_string_view());
        } else {
          TROV_JSON_TRY(r.skip_value());
        }
      }
    }
  }
  EXPECT_EQ(r.budget(), Reader::kNestingBudget);
  return r.finish();
}

TEST(EnvelopeBudgetTest, HeldContentCountsSkippedMemberDoesNot) {
  EXPECT_TRUE(read_envelope(record_with_deep_member(125, true), true));
  EXPECT_EQ(kind_of(read_envelope(record_with_deep_member(126, true), true)),
            ErrorKind::kDepthLimit);
  for (std::size_t depth : {125, 126, 127, 100000}) {
    EXPECT_TRUE(read_envelope(record_with_deep_member(depth, false), false)) << depth;
  }
}

TEST(BudgetTest, ClosingGivesTheLevelBack) {
  // Two siblings of 126 levels each inside one array: 127 open at most.
  const std::string text = "[" + nested_arrays(126) + "," + nested_arrays(126) + "]";
  EXPECT_TRUE(hold_all(text));
  auto r = Reader::open(text);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->read_buffered());
  EXPECT_EQ(r->budget(), Reader::kNestingBudget);
}

// ---- Skipping: checked, iterative, budget untouched.

std::string deep_mixed(std::size_t depth, std::string_view innermost) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += (i % 2 == 0) ? "[" : "{\"a\":";
  text += innermost;
  for (std::size_t i = depth; i-- > 0;) text += (i % 2 == 0) ? "]" : "}";
  return text;
}

TEST(SkipTest, DeepValuesCostNoStack) {
  EXPECT_TRUE(skip_all(deep_mixed(300'000, "1")));
  EXPECT_EQ(kind_of(skip_all(deep_mixed(300'000, "1,"))), ErrorKind::kTrailingComma);
  EXPECT_EQ(kind_of(skip_all(deep_mixed(300'000, "\"\\udc00\""))), ErrorKind::kLoneSurrogate);
  EXPECT_EQ(kind_of(skip_all(deep_mixed(100'000, "1") + "]")), ErrorKind::kTrailingCharacters);
  EXPECT_EQ(kind_of(skip_all(deep_mixed(100'000, "1").substr(1))), ErrorKind::kTrailingCharacters);
  EXPECT_EQ(kind_of(skip_all(deep_mixed(100'000, "1").substr(0, 300'000))), ErrorKind::kEof);
}

TEST(SkipTest, StopsRightAfterTheValueAndKeepsTheBudget) {
  const std::string text = "[" + deep_mixed(1000, "[1,{\"k\":[]}]") + ", 7]";
  auto r = Reader::open(text);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->begin_array());
  Seq seq;
  ASSERT_TRUE(r->next_element(seq).value());
  ASSERT_TRUE(r->skip_value());
  EXPECT_EQ(r->budget(), Reader::kNestingBudget - 1);
  ASSERT_TRUE(r->next_element(seq).value());
  EXPECT_EQ(r->read_integer<int>().value(), 7);
  EXPECT_FALSE(r->next_element(seq).value());
  EXPECT_TRUE(r->finish());
}

TEST(SkipTest, MalformedSkippedValueFails) {
  for (const char* text : {"{\"t\":\"Close\",\"x\":[1,}}", "[1,{\"y\":tru}]", "{\"x\":\"a\"\"b\"}",
                           "[{\"k\" 1}]", "[{\"k\":1,}]", "[[]"}) {
    EXPECT_FALSE(skip_all(text)) << text;
  }
}

}  // namespace
}  // namespace trov_common::json
