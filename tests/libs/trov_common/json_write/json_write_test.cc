/*
 * Pins the JSON writers to exact output bytes. Each writer appends to a string owned by the
 * caller, so the tests compare that whole string after the call. Tables cover escaping,
 * replacement of ill-formed UTF-8, integer limits and the switch between plain and exponent
 * notation. A last test feeds random bit patterns through the float writer and parses the text
 * back, so the shortest form is also shown to lose nothing.
 */
#include "libs/trov_common/src/json_write/json_write.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <regex>
#include <string>

namespace trov_common::json {
namespace {

struct TextCase {
  const char* name;
  // A std::string, not a pointer, so that text with an embedded NUL keeps its full length.
  std::string text;
  std::string json;
};

class AppendStringTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(AppendStringTest, WritesExactBytes) {
  std::string out = "x";  // appends, never replaces
  append_string(out, GetParam().text);
  EXPECT_EQ(out, "x" + GetParam().json);
}

const std::string kFffd = "\xEF\xBF\xBD";

// A sequence cut short costs one replacement: E2 82 before "A" is a valid beginning, so both bytes
// become one U+FFFD and "A" survives. Bytes that cannot begin or continue a character are replaced
// singly: C0 80 gives two, ED A0 80 gives three, F4 90 80 80 gives four. The control bytes need
// the explicit length 5, since the leading NUL would otherwise end the string. The literal before
// "A" is split because a hex escape would take in the A as another digit.
INSTANTIATE_TEST_SUITE_P(
    Escapes, AppendStringTest,
    ::testing::Values(
        TextCase{"Empty", "", R"("")"}, TextCase{"Plain", "value", R"("value")"},
        TextCase{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
        TextCase{"ShortEscapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        TextCase{"OtherControlsLowerHex", std::string("\x00\x01\x0b\x1b\x1f", 5),
                 R"("\u0000\u0001\u000b\u001b\u001f")"},
        TextCase{"SolidusAndDelRaw", "/\x7f", "\"/\x7f\""},
        TextCase{"MixedExample", "\"\\\n\x01/\xC3\xA9", "\"\\\"\\\\\\n\\u0001/\xC3\xA9\""},
        TextCase{"FourByteRaw", "\xF0\x9F\x98\x80!", "\"\xF0\x9F\x98\x80!\""},
        TextCase{"HighestScalarRaw", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        TextCase{"LoneContinuation", "a\x80z", "\"a" + kFffd + "z\""},
        TextCase{"TruncatedThenAscii",
                 "\xE2\x82"
                 "A",
                 "\"" + kFffd + "A\""},
        TextCase{"TruncatedAtEnd", "\xF0\x9F\x98", "\"" + kFffd + "\""},
        TextCase{"OverlongTwoBytes", "\xC0\x80", "\"" + kFffd + kFffd + "\""},
        TextCase{"Surrogate", "\xED\xA0\x80", "\"" + kFffd + kFffd + kFffd + "\""},
        TextCase{"AboveMaxScalar", "\xF4\x90\x80\x80", "\"" + kFffd + kFffd + kFffd + kFffd + "\""},
        TextCase{"InvalidLeadByte", "\xFF", "\"" + kFffd + "\""}),
    [](const auto& p) { return std::string(p.param.name); });

// Code points above 0x7F come out as raw UTF-8: 0x20AC splits into 0010, 000010 and 101100, giving
// E2 82 AC. The surrogate 0xD800 and 0x110000 are not Unicode scalar values, so they become
// U+FFFD.
TEST(AppendCharTest, OneCharacterStrings) {
  const struct {
    char32_t c;
    std::string json;
  } cases[] = {
      {U'a', R"("a")"},
      {U'"', R"("\"")"},
      {U'\\', R"("\\")"},
      {U'\n', R"("\n")"},
      {0x1B, R"("\u001b")"},
      {U'/', R"("/")"},
      {0xE9, "\"\xC3\xA9\""},
      {0x20AC, "\"\xE2\x82\xAC\""},
      {0x1F600, "\"\xF0\x9F\x98\x80\""},
      {0xD800, "\"" + kFffd + "\""},
      {0x110000, "\"" + kFffd + "\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_char(out, c.c);
    // The cast is needed because C++20 deletes stream output of char32_t.
    EXPECT_EQ(out, c.json) << "U+" << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

// The signed minimum has no positive counterpart in 64 bits, so a writer cannot simply negate it.
TEST(AppendIntegerTest, Extremes) {
  const struct {
    std::int64_t value;
    const char* json;
  } signed_cases[] = {{0, "0"},
                      {-1, "-1"},
                      {-5, "-5"},
                      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
                      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"}};
  for (const auto& c : signed_cases) {
    std::string out;
    append_int(out, c.value);
    EXPECT_EQ(out, c.json);
  }
  std::string out;
  append_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
}

struct FloatCase {
  float value;
  const char* json;
};

class AppendF32Test : public ::testing::TestWithParam<FloatCase> {};

TEST_P(AppendF32Test, ShortestForm) {
  std::string out;
  append_f32(out, GetParam().value);
  EXPECT_EQ(out, GetParam().json);
}

// Plain notation holds from 0.000001 up to 1000000000000.0, always with a fraction; 1e-7 and 1e13
// already use an exponent and need none. 123456789.0f is stored as 123456792, whose shortest
// identifying digits are 12345679, padded with a zero to 123456790.0. JSON has no NaN or infinity,
// hence null.
INSTANTIATE_TEST_SUITE_P(
    Layout, AppendF32Test,
    ::testing::Values(
        FloatCase{0.1f, "0.1"}, FloatCase{1.0f, "1.0"}, FloatCase{1.5f, "1.5"},
        FloatCase{0.5f, "0.5"}, FloatCase{-2.0f, "-2.0"}, FloatCase{100.0f, "100.0"},
        FloatCase{16777216.0f, "16777216.0"}, FloatCase{123456789.0f, "123456790.0"},
        FloatCase{12.5f, "12.5"}, FloatCase{123456.789f, "123456.79"}, FloatCase{0.3f, "0.3"},
        FloatCase{0.00001f, "0.00001"}, FloatCase{0.000001f, "0.000001"},
        FloatCase{0.0000015f, "0.0000015"}, FloatCase{0.0000001f, "1e-7"},
        FloatCase{1.5e-7f, "1.5e-7"}, FloatCase{1e12f, "1000000000000.0"}, FloatCase{1e13f, "1e13"},
        FloatCase{1.5e13f, "1.5e13"}, FloatCase{std::numeric_limits<float>::max(), "3.4028235e38"},
        FloatCase{-std::numeric_limits<float>::max(), "-3.4028235e38"},
        FloatCase{std::numeric_limits<float>::denorm_min(), "1e-45"},
        FloatCase{std::numeric_limits<float>::min(), "1.1754944e-38"}, FloatCase{0.0f, "0.0"},
        FloatCase{-0.0f, "-0.0"}, FloatCase{std::numeric_limits<float>::quiet_NaN(), "null"},
        FloatCase{std::numeric_limits<float>::infinity(), "null"},
        FloatCase{-std::numeric_limits<float>::infinity(), "null"}));

// Every finite float must come back bit for bit and read as a JSON number without a plus
// sign or leading exponent zeros.
TEST(AppendF32Property, RandomBitPatternsRoundTrip) {
  const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?(e-?[1-9][0-9]*)?)");
  // The fixed seed repeats the same patterns in every run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    // The generator's result type may be wider than 32 bits, and bit_cast needs equal sizes.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    std::string out;
    append_f32(out, f);
    ASSERT_TRUE(std::regex_match(out, number)) << out;
    const float back = std::strtof(out.c_str(), nullptr);
    // Comparing bits tells -0.0 from 0.0, which a float comparison would not.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f)) << out;
    ++checked;
  }
  // About 1 pattern in 256 is NaN or infinite, so some 19922 should remain; the bound catches a
  // loop that skips too much.
  EXPECT_GT(checked, 19000);
}

}  // namespace
}  // namespace trov_common::json
