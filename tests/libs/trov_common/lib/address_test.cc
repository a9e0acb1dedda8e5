/*
 * Checks the shifting of a port at the end of a host text and the recogniser for IPv6 literals.
 * The two are linked: a bare literal has no port to shift, while a bracketed one carries its port
 * after the bracket. Tables fix the results, the recogniser is also compared with a regular
 * expression, and a very long text checks that both functions cope with input size.
 */
#include "libs/trov_common/src/lib/address.h"

#include <cstdint>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace trov_common::lib {
namespace {

struct ShiftCase {
  std::string host;
  std::int32_t offset;
  // Equal to host where the text must come back untouched.
  std::string expected;
};

class ShiftPortTest : public testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftPortTest, ShiftsOrKeeps) {
  EXPECT_EQ(shift_port(GetParam().host, GetParam().offset), GetParam().expected);
}

// A port that is shifted is reprinted as a number, so "+21116" and "021116" both become 21117.
// Zero, negative numbers, stray spaces and 2147483648, which exceeds 32 signed bits, leave the
// text as it is. The result is not held to the port range: 65535 + 2 gives 65537, and 2147483647 +
// 1 wraps to -2147483648. "a:b:21116" is no literal, as its last group has five digits, but it has
// three pieces and is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, ShiftPortTest,
    testing::Values(ShiftCase{"rs.example.net:21116", -1, "rs.example.net:21115"},
                    ShiftCase{"10.0.0.1:21116", 2, "10.0.0.1:21118"},
                    ShiftCase{"[2001:db8::1]:21116", -2, "[2001:db8::1]:21114"},
                    ShiftCase{"2001:db8:0:0:0:0:0:1", 5, "2001:db8:0:0:0:0:0:1"},
                    ShiftCase{"host", 1, "host"},
                    ShiftCase{"host:0", 1, "host:0"},
                    ShiftCase{"host:-5", 1, "host:-5"},
                    ShiftCase{"host:abc", 1, "host:abc"},
                    ShiftCase{"a:b:21116", 1, "a:b:21116"},
                    ShiftCase{"host:+21116", 1, "host:21117"},
                    ShiftCase{"::1", 1, "::1"},
                    ShiftCase{"host:65535", 2, "host:65537"},
                    // Hex-only host names look like bare IPv6 literals and keep their port.
                    ShiftCase{"cafe:8080", 1, "cafe:8080"},
                    ShiftCase{"1:2", 1, "1:2"},
                    ShiftCase{"host:021116", 1, "host:21117"},
                    ShiftCase{"host:", 1, "host:"},
                    ShiftCase{"host: 80", 1, "host: 80"},
                    ShiftCase{"host:80 ", 1, "host:80 "},
                    ShiftCase{"host:+", 1, "host:+"},
                    ShiftCase{"host:2147483648", -1, "host:2147483648"},
                    // Not a literal by shape (leading double colon), and three pieces at ":".
                    ShiftCase{"[::1]:21116", 1, "[::1]:21116"},
                    ShiftCase{"h:2147483647", 1, "h:-2147483648"},
                    ShiftCase{"h:1", INT32_MIN, "h:-2147483647"}));

struct MatchCase {
  std::string text;
  bool matches;
};

class Ipv6LiteralTest : public testing::TestWithParam<MatchCase> {};

// The pattern the matcher stands for, checked alongside on these short texts.
const std::regex& reference_pattern() {
  // Built on the first call and reused, so the pattern is compiled once for the whole table.
  static const std::regex pattern(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return pattern;
}

TEST_P(Ipv6LiteralTest, MatchesTheShape) {
  EXPECT_EQ(is_ipv6_literal(GetParam().text), GetParam().matches);
  // regex_match must consume the entire text, which is why "1:2\n" fails here too.
  EXPECT_EQ(std::regex_match(GetParam().text, reference_pattern()), GetParam().matches);
}

// The shape is two or more groups of one to four hex digits, joined by one or two colons; brackets
// are accepted only with a colon and digits behind them. It is no address check: ten groups pass,
// while the valid "::1" fails because a group must come first.
INSTANTIATE_TEST_SUITE_P(
    Table, Ipv6LiteralTest,
    testing::Values(MatchCase{"2001:db8::1", true}, MatchCase{"fe80:0:0:0:1:2:3:4", true},
                    MatchCase{"a:b", true}, MatchCase{"ABCD::ef01", true},
                    MatchCase{"1:2:3:4:5:6:7:8:9:a", true},  // shape only: too many groups
                    MatchCase{"1::2::3", true},              // two double colons
                    MatchCase{"[2001:db8::1]:21116", true}, MatchCase{"[a:b]:0", true},
                    MatchCase{"", false}, MatchCase{"abcd", false}, MatchCase{"::1", false},
                    MatchCase{"1::", false}, MatchCase{"1:::2", false},
                    MatchCase{"12345:1", false}, MatchCase{"g:1", false},
                    MatchCase{"::ffff:1.2.3.4", false}, MatchCase{"1:2:3:4:5:6:1.2.3.4", false},
                    MatchCase{"fe80::1%eth0", false}, MatchCase{"[2001:db8::1]", false},
                    MatchCase{"[2001:db8::1]:", false}, MatchCase{"[2001:db8::1]:8x", false},
                    MatchCase{"[2001:db8::1]21116", false}, MatchCase{"2001:db8::1]:80", false},
                    MatchCase{"[::1]:80", false}, MatchCase{"[1]:80", false},
                    MatchCase{" 1:2", false}, MatchCase{"1:2\n", false}));

// A text of the shape that makes a backtracking matcher recurse once per group.
TEST(Ipv6LiteralLongText, MatchesAMebibyteWithoutRecursing) {
  std::string text;
  while (text.size() < (1u << 20)) text += "abcd:";
  // The loop stops at 1048580 characters, 209716 groups each with its colon; this digit supplies
  // the group that the last colon needs.
  text += "1";
  EXPECT_TRUE(is_ipv6_literal(text));
  // The fault sits at the very end, so the whole text has to be read before it can be rejected.
  EXPECT_FALSE(is_ipv6_literal(text + ":"));
  EXPECT_TRUE(is_ipv6_literal("[" + text + "]:1"));
  EXPECT_EQ(shift_port("[" + text + "]:1", 1), "[" + text + "]:2");
}

}  // namespace
}  // namespace trov_common::lib
