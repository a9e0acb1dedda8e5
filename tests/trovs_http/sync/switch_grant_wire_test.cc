/*
 * Checks the text side of the switch grant without any network: reading the server's answer,
 * building the request body and the signed text, and deriving the digest and timestamp. Answers go
 * through a table that pairs a body with the expected kind, while the builders are compared with
 * exact strings. These strings are a wire format, so a change in key order or separators is a
 * change of protocol.
 */
#include "src/trovs_http/sync/switch_grant_wire.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace corvend_remote::trovs_http::sync {
namespace {

using Kind = GrantAnswer::Kind;

// The server_time field counts only for kRetryWithServerTime; other rows leave it at 0 and it is
// not compared.
struct AnswerCase {
  const char* name;
  std::string body;
  Kind kind;
  std::int64_t server_time = 0;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class GrantAnswerTest : public testing::TestWithParam<AnswerCase> {};

// Besides the kind, this holds a rule for every row: the error text is filled for kInvalid and
// empty for all other kinds.
TEST_P(GrantAnswerTest, ReadsTheAnswer) {
  const GrantAnswer answer = read_switch_grant_answer(GetParam().body);
  EXPECT_EQ(answer.kind, GetParam().kind);
  if (answer.kind == Kind::kRetryWithServerTime) {
    EXPECT_EQ(answer.server_time, GetParam().server_time);
  }
  EXPECT_EQ(answer.error.empty(), answer.kind != Kind::kInvalid);
}

// A retry needs "accepted" to be false and an integer that fits int64: 9223372036854775807 passes,
// one more is rejected, and so are 12.5, 1e3 and quoted digits. Valid JSON without a boolean
// "accepted" is kMissingAccepted, even when it is an array. Text after the object or 200 nested
// arrays make the whole body invalid.
INSTANTIATE_TEST_SUITE_P(
    Table, GrantAnswerTest,
    testing::Values(
        AnswerCase{"Accepted", R"({"accepted":true})", Kind::kAccepted},
        AnswerCase{"AcceptedIgnoresServerTime", R"({"accepted":true,"server_time":5})",
                   Kind::kAccepted},
        AnswerCase{"RetryAt", R"({"accepted":false,"server_time":1234})",
                   Kind::kRetryWithServerTime, 1234},
        AnswerCase{"RetryAtNegative", R"({"server_time":-5,"accepted":false})",
                   Kind::kRetryWithServerTime, -5},
        AnswerCase{"RetryAtInt64Max", R"({"accepted":false,"server_time":9223372036854775807})",
                   Kind::kRetryWithServerTime, INT64_MAX},
        AnswerCase{"FractionRefused", R"({"accepted":false,"server_time":12.5})", Kind::kRejected},
        AnswerCase{"ExponentRefused", R"({"accepted":false,"server_time":1e3})", Kind::kRejected},
        AnswerCase{"TwoToThe63Refused", R"({"accepted":false,"server_time":9223372036854775808})",
                   Kind::kRejected},
        AnswerCase{"TextTimeRefused", R"({"accepted":false,"server_time":"1234"})",
                   Kind::kRejected},
        AnswerCase{"NoServerTime", R"({"accepted":false})", Kind::kRejected},
        AnswerCase{"AcceptedAsText", R"({"accepted":"true"})", Kind::kMissingAccepted},
        AnswerCase{"NoAccepted", R"({"server_time":1})", Kind::kMissingAccepted},
        AnswerCase{"NotAnObject", R"([true])", Kind::kMissingAccepted},
        AnswerCase{"LastRepeatWins", R"({"accepted":false,"accepted":true})", Kind::kAccepted},
        AnswerCase{"NotJson", "<html>503</html>", Kind::kInvalid},
        AnswerCase{"Empty", "", Kind::kInvalid},
        AnswerCase{"TrailingText", R"({"accepted":true} x)", Kind::kInvalid},
        AnswerCase{"TooDeep", std::string(200, '[') + std::string(200, ']'), Kind::kInvalid}),
    [](const testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.name); });

TEST(SwitchGrantTextTest, BodyHasItsKeysInByteOrderAndNothingElse) {
  EXPECT_EQ(switch_grant_body("id1", "sig", "ver", "17"),
            R"({"id":"id1","signature":"sig","switch_code_verifier":"ver","timestamp":"17"})");
}

// The explicit length keeps the NUL bytes: 12 + 1 + 3 + 1 + 3 + 1 + 2 = 23, with no NUL at the
// end. "17" is a separate literal because \017 would be read as one octal escape.
TEST(SwitchGrantTextTest, SignedTextJoinsTheFieldsWithNulAfterTheLabel) {
  EXPECT_EQ(switch_grant_signed_text("id1", "ver", "17"),
            std::string("trov-switch1\0id1\0ver\0" "17", 23));
}

TEST(SwitchGrantTextTest, DigestIsBase64OfSha256) {
  // SHA-256 of "abc", the FIPS 180-2 example.
  EXPECT_EQ(switch_code_digest("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // Different codes must give different verifiers. The length 44 is that of 32 bytes in padded
  // Base64.
  EXPECT_NE(switch_code_verifier("x"), switch_code_verifier("y"));
  EXPECT_EQ(switch_code_verifier("x").size(), 44u);
}

// The input is in milliseconds and the result drops the remainder, so 999 is still second 0. A
// clock before 1970 gives "0", not a negative number.
TEST(SwitchGrantTextTest, TimestampInWholeSecondsAndNeverBeforeTheEpoch) {
  EXPECT_EQ(switch_grant_timestamp(1700000000999), "1700000000");
  EXPECT_EQ(switch_grant_timestamp(999), "0");
  EXPECT_EQ(switch_grant_timestamp(-1), "0");
}

}  // namespace
}  // namespace corvend_remote::trovs_http::sync
