/*
 * Tests the handshake data for switching sides: UUID parsing and printing, the table of requests
 * and the separate table of grants. A grant ties a UUID to a peer, lasts under ten seconds and can
 * be checked repeatedly but consumed once. The functions take the current time as an argument, so
 * expiry is tested with computed time points and no sleeping.
 */
#include "src/server/connection/switch_sides.h"

#include <gtest/gtest.h>

#include <ostream>

namespace corvend_remote::server::connection {
namespace {

using namespace std::chrono_literals;

constexpr char kUuidText[] = "0f8e2b6a-3c1d-4e5f-9a7b-112233445566";

// Uses EXPECT because ASSERT macros work only in functions returning void. A bad text is reported
// and yields a default UUID.
SwitchUuid uuid_of(std::string_view text) {
  auto parsed = parse_switch_uuid(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SwitchUuid{});
}

struct ParseCase {
  const char* text;
  bool ok;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SwitchUuidParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SwitchUuidParseTest, AcceptsTheTextFormsOfOneUuid) {
  auto parsed = parse_switch_uuid(GetParam().text);
  ASSERT_EQ(parsed.has_value(), GetParam().ok);
  if (parsed) {
    // Upper case, missing hyphens, braces and the urn prefix all print back as the one lower-case
    // hyphenated form.
    EXPECT_EQ(switch_uuid_text(*parsed), kUuidText);
  }
}

// The rejected texts include one digit too few (35 characters), one too many (37), and a last case
// with the right length of 36 but a hyphen in the wrong place.
INSTANTIATE_TEST_SUITE_P(
    Texts, SwitchUuidParseTest,
    ::testing::Values(ParseCase{"0f8e2b6a-3c1d-4e5f-9a7b-112233445566", true},
                      ParseCase{"0F8E2B6A-3C1D-4E5F-9A7B-112233445566", true},
                      ParseCase{"0f8e2b6a3c1d4e5f9a7b112233445566", true},
                      ParseCase{"{0f8e2b6a-3c1d-4e5f-9a7b-112233445566}", true},
                      ParseCase{"urn:uuid:0f8e2b6a-3c1d-4e5f-9a7b-112233445566", true},
                      ParseCase{"", false}, ParseCase{"not-a-uuid", false},
                      ParseCase{"0f8e2b6a-3c1d-4e5f-9a7b-11223344556", false},
                      ParseCase{"0f8e2b6a-3c1d-4e5f-9a7b-1122334455667", false},
                      ParseCase{"0f8e2b6a+3c1d-4e5f-9a7b-112233445566", false},
                      ParseCase{"0f8e2b6a-3c1d-4e5f-9a7b-11223344556g", false},
                      ParseCase{"0f8e2b6a-3c1d-4e5f-9a7b112233445566-", false}));

TEST(SwitchUuidTest, NewUuidsAreRandomVersionFour) {
  const SwitchUuid a = new_switch_uuid();
  const SwitchUuid b = new_switch_uuid();
  EXPECT_NE(a, b);
  const std::string text = switch_uuid_text(a);
  ASSERT_EQ(text.size(), 36u);
  // Index 14 opens the third group and holds the version digit.
  EXPECT_EQ(text[14], '4');
  // Index 19 opens the fourth group; the standard variant has top bits 10, which leaves 8, 9, a or
  // b.
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
  EXPECT_EQ(uuid_of(text), a);
}

class SwitchSidesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSwitchSidesForTesting(); }
  void TearDown() override { ResetSwitchSidesForTesting(); }
  // Read once per test, so all ages are exact differences from the same instant.
  const SwitchClock::time_point now_ = SwitchClock::now();
  const SwitchUuid uuid_ = uuid_of(kUuidText);
};

TEST_F(SwitchSidesTest, ARequestReplacesTheOlderOneOfThePeer) {
  const SwitchUuid other = new_switch_uuid();
  record_switch_sides_request("peer", uuid_, now_);
  record_switch_sides_request("peer", other, now_ + 1s);
  // The same UUID under another peer must not disturb the entry of "peer".
  record_switch_sides_request("someone-else", uuid_, now_);
  auto entry = SwitchSidesRequestForTesting("peer");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, now_ + 1s);
  EXPECT_EQ(entry->second, other);
}

struct AgeCase {
  const char* label;
  SwitchClock::duration age;  // negative: granted after now
  bool matched;
};

void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.label; }

class SwitchGrantAgeTest : public SwitchSidesTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(SwitchGrantAgeTest, GrantsExpireAfterTenSeconds) {
  // Subtracting a negative age dates the grant later than now: -5s gives now + 5s.
  AddSwitchSidesGrantForTesting("peer", uuid_, now_ - GetParam().age);
  EXPECT_EQ(check_switch_sides_uuid(uuid_, SwitchSidesAction::Check, "peer", now_),
            GetParam().matched);
  // A purged grant stays gone even when checked earlier again.
  EXPECT_EQ(check_switch_sides_uuid(uuid_, SwitchSidesAction::Check, "peer", now_ - 20s),
            GetParam().matched);
}

// The limit is exclusive: 10s - 1ns still matches, 10s does not. For Ten, the second check at now
// - 20s sees the grant 10s in the future, which would match as InTheFuture does, so its false
// proves that the first check removed it.
INSTANTIATE_TEST_SUITE_P(
    Ages, SwitchGrantAgeTest,
    ::testing::Values(AgeCase{"Fresh", 0s, true}, AgeCase{"NineAndAHalf", 9900ms, true},
                      AgeCase{"JustUnderTen", 10s - 1ns, true}, AgeCase{"Ten", 10s, false},
                      AgeCase{"Old", 60s, false}, AgeCase{"InTheFuture", -5s, true}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(SwitchSidesTest, CheckKeepsTheGrantAndConsumeUsesItUp) {
  AddSwitchSidesGrantForTesting("peer", uuid_, now_);
  using A = SwitchSidesAction;
  // Two checks in a row leave the grant for the consume that follows.
  for (A action : {A::Check, A::Check, A::Consume}) {
    EXPECT_EQ(check_switch_sides_uuid(uuid_, action, "peer", now_), true);
  }
  EXPECT_EQ(check_switch_sides_uuid(uuid_, A::Consume, "peer", now_), false);
  EXPECT_EQ(check_switch_sides_uuid(uuid_, A::Check, "peer", now_), false);
}

TEST_F(SwitchSidesTest, OtherPeerOrOtherUuidDoesNotMatch) {
  AddSwitchSidesGrantForTesting("peer", uuid_, now_);
  // Consume is used on purpose: a mismatch must not use up the grant.
  EXPECT_EQ(check_switch_sides_uuid(new_switch_uuid(), SwitchSidesAction::Consume, "peer", now_),
            false);
  EXPECT_EQ(check_switch_sides_uuid(uuid_, SwitchSidesAction::Consume, "peer2", now_), false);
  // Requests are a table of their own: they grant nothing.
  record_switch_sides_request("peer3", uuid_, now_);
  EXPECT_EQ(check_switch_sides_uuid(uuid_, SwitchSidesAction::Check, "peer3", now_), false);
  // The failed attempts left the grant usable.
  EXPECT_EQ(check_switch_sides_uuid(uuid_, SwitchSidesAction::Consume, "peer", now_), true);
}

TEST_F(SwitchSidesTest, AParseErrorIsHandedBack) {
  auto bad = parse_switch_uuid("nope");
  ASSERT_FALSE(bad);
  // The parse result is passed on unopened; the check returns its error instead of a yes or no.
  auto result = check_switch_sides_uuid(bad, SwitchSidesAction::Check, "peer", now_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), bad.error());
}

}  // namespace
}  // namespace corvend_remote::server::connection
