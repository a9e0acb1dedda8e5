/*
 * Checks BufferedValue, a JSON value held in memory, against the Reader that decodes straight from
 * text. The two must agree: text held first and then read through an accessor has to give the same
 * bytes or float, or be refused like the matching Reader call. The other tests cover what holding
 * preserves, namely member order, repeated keys and the kind of each number.
 */
#include "libs/trov_common/src/json/buffered_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "libs/trov_common/src/json/reader.h"
#include "tests/libs/trov_common/json/test_text.h"

namespace trov_common::json {
namespace {

using testing::hold_all;
using V = BufferedValue;

TEST(BufferedValueTest, KeepsMemberOrderAndRepeatedKeys) {
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, which a double cannot
  // hold exactly. Both `b` members are kept, so a decoder working on the held value can still
  // notice the repeat.
  const auto held =
      hold_all(R"({"b":[1,-2,3.5,"s\n",true,null,{}],"b":{},"a":18446744073709551615,"":false})");
  ASSERT_TRUE(held);
  const V want = V::of_object({
      {"b", V::of_array({V::of_unsigned(1), V::of_negative(-2), V::of_float(3.5),
                         V::of_string("s\n"), V::of_bool(true), V(), V::of_object({})})},
      {"b", V::of_object({})},
      {"a", V::of_unsigned(18446744073709551615ULL)},
      {"", V::of_bool(false)},
  });
  EXPECT_EQ(*held, want);
  const auto members = held->as_object();
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[1].key, "b");
}

TEST(BufferedValueTest, AccessorsRefuseOtherKinds) {
  // One value of each of eight kinds. The accessors below are tried on all of them and must refuse
  // foreign kinds; as_number is the one that takes three.
  const V values[] = {V(),
                      V::of_bool(true),
                      V::of_unsigned(1),
                      V::of_negative(-1),
                      V::of_float(1.5),
                      V::of_string("x"),
                      V::of_array({}),
                      V::of_object({})};
  for (const V& v : values) {
    const auto k = v.kind();
    EXPECT_EQ(v.is_null(), k == V::Kind::kNull);
    EXPECT_EQ(v.as_bool().has_value(), k == V::Kind::kBool);
    EXPECT_EQ(v.as_number().has_value(),
              k == V::Kind::kUnsigned || k == V::Kind::kNegative || k == V::Kind::kFloat);
    EXPECT_EQ(v.as_string().has_value(), k == V::Kind::kString);
    EXPECT_EQ(v.as_array().has_value(), k == V::Kind::kArray);
    EXPECT_EQ(v.as_object().has_value(), k == V::Kind::kObject);
    if (!v.as_bool()) {
      EXPECT_EQ(v.as_bool().error().kind, ErrorKind::kInvalidType);
    }
  }
}

// Byte lists and byte strings, from the text and from the held value alike.
struct BytesCase {
  const char* text;
  std::optional<std::vector<std::uint8_t>> list;    // as a byte list; nullopt: refused
  std::optional<std::vector<std::uint8_t>> string;  // as a byte string
};

class BytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(BytesTest, SameOnBothPaths) {
  const BytesCase& c = GetParam();
  // The TROV_JSON macros return an error from the function they stand in, so the reading sits in a
  // lambda that returns a DecodeResult. Each call opens its own Reader, since reading moves
  // through the text.
  auto from_text = [&](bool as_string) -> DecodeResult<std::vector<std::uint8_t>> {
    TROV_JSON_ASSIGN(Reader r, Reader::open(c.text));
    TROV_JSON_ASSIGN(auto bytes, as_string ? r.read_byte_string() : r.read_bytes());
    TROV_JSON_TRY(r.finish());
    return bytes;
  };
  const auto held = hold_all(c.text);
  ASSERT_TRUE(held) << c.text;
  const auto list = held->as_bytes();
  // This is the wider form: it takes a string's UTF-8 bytes as well as an array of numbers, where
  // as_bytes refuses the string.
  const auto string = held->as_byte_string();
  const auto text_list = from_text(false);
  const auto text_string = from_text(true);
  EXPECT_EQ(list.has_value(), c.list.has_value()) << c.text;
  EXPECT_EQ(text_list.has_value(), c.list.has_value()) << c.text;
  EXPECT_EQ(string.has_value(), c.string.has_value()) << c.text;
  EXPECT_EQ(text_string.has_value(), c.string.has_value()) << c.text;
  if (c.list) {
    EXPECT_EQ(*list, *c.list);
    EXPECT_EQ(*text_list, *c.list);
  }
  if (c.string) {
    EXPECT_EQ(*string, *c.string);
    EXPECT_EQ(*text_string, *c.string);
  }
}

using Bytes = std::vector<std::uint8_t>;

INSTANTIATE_TEST_SUITE_P(Forms, BytesTest,
                         ::testing::Values(BytesCase{"[0,255]", Bytes{0, 255}, Bytes{0, 255}},
                                           BytesCase{"[]", Bytes{}, Bytes{}},
                                           BytesCase{"\"ab\"", std::nullopt, Bytes{97, 98}},
                                           BytesCase{"\"\\u00e9\"", std::nullopt,
                                                     Bytes{0xC3, 0xA9}},
                                           BytesCase{"[256]", std::nullopt, std::nullopt},
                                           BytesCase{"[-1]", std::nullopt, std::nullopt},
                                           BytesCase{"[1.0]", std::nullopt, std::nullopt},
                                           BytesCase{"[\"a\"]", std::nullopt, std::nullopt},
                                           BytesCase{"[[1]]", std::nullopt, std::nullopt},
                                           BytesCase{"null", std::nullopt, std::nullopt},
                                           BytesCase{"{}", std::nullopt, std::nullopt}));

TEST(Float32Test, AnyNumberRoundedAlikeOnBothPaths) {
  // Floats just above 2^60 are 2^37 apart, so 2^60 + 2^36 is a tie and the extra 1 decides
  // upwards, to 2^60 + 2^37. Doubles there are 2^8 apart and lose the 1; the tie would then go to
  // the even neighbour, 2^60. 16777217 is 2^24 + 1, a true tie that goes down to 2^24. Numbers
  // beyond the float range become infinity instead of an error, even 1e400, which is past the
  // double range too.
  const std::pair<const char*, float> cases[] = {
      {"1.5", 1.5f},
      {"-3", -3.0f},
      {"16777217", 16777216.0f},
      // 2^60 + 2^36 + 1: just above a float halfway point; through a double it would tie down.
      {"1152921573326323713", 0x1.000002p60f},
      {"-1152921573326323713", -0x1.000002p60f},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"0.1", 0.1f},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"1e400", std::numeric_limits<float>::infinity()},
  };
  for (const auto& [text, want] : cases) {
    auto r = Reader::open(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->read_float32().value(), want) << text;
    EXPECT_EQ(hold_all(text)->as_float32().value(), want) << text;
  }
  for (const char* text : {"null", "\"1\"", "true"}) {
    auto r = Reader::open(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->read_float32().error().kind, ErrorKind::kInvalidType) << text;
    EXPECT_EQ(hold_all(text)->as_float32().error().kind, ErrorKind::kInvalidType) << text;
  }
}

}  // namespace
}  // namespace trov_common::json
