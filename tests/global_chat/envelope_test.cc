/*
 * Checks the JSON form of a chat envelope in both directions and the rule that admits an envelope
 * to a chat. Fixed strings pin the writer's key order and escapes, one table drives the parser
 * through accepted and refused texts, a second steps is_acceptable_envelope across its limits, and
 * random envelopes are written and read back. Parsing and acceptance are separate steps: the
 * parser takes an envelope with 255 hops, while the acceptance rule refuses 33. The plain() and
 * attachment() values are the starting point that tests copy and change.
 */
#include "src/global_chat/envelope.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <random>

namespace corvend_remote::global_chat {
namespace {

using trov_common::json::ErrorKind;

constexpr char kId[] = "0f8e2b6a-3c1d-4e5f-9a7b-112233445566";

// The size 12 and the fixed time are spelled out again in the JSON strings below, so a new value
// here must be changed there too. The ValidAttachment case also relies on this value being
// acceptable as it stands.
Attachment attachment() { return Attachment{kId, "a.txt", 12, "dev-1", 1700000000000}; }

// Acceptable as it is when the current account is "acc". An acceptance case that changes one field
// therefore shows the effect of that field alone.
Envelope plain() { return Envelope{"m1", "acc", "dev-1", "hi", 1700000000000, 3, std::nullopt}; }

TEST(EnvelopeJsonTest, WritesDeclaredOrderAndLeavesOutAnAbsentAttachment) {
  // Whole strings are compared, so key order, spacing and missing keys all count. An absent
  // attachment is dropped from the object, not written as null, although the parser takes both
  // forms.
  EXPECT_EQ(envelope_to_json(plain()),
            R"({"id":"m1","account_id":"acc","sender":"dev-1","text":"hi",)"
            R"("timestamp":1700000000000,"hops":3})");
  Envelope e = plain();
  e.attachment = attachment();
  EXPECT_EQ(envelope_to_json(e), R"({"id":"m1","account_id":"acc","sender":"dev-1","text":"hi",)"
                                 R"("timestamp":1700000000000,"hops":3,"attachment":{"id":")" +
                                     std::string(kId) +
                                     R"(","name":"a.txt","size":12,"source":"dev-1",)"
                                     R"("modified_ms":1700000000000}})");
  // The chat text is the prefix followed directly by the same JSON, with nothing in between.
  EXPECT_EQ(encode_chat_text(plain()), "__corvend_global_chat_v1__:" + envelope_to_json(plain()));
}

TEST(EnvelopeJsonTest, EscapesControlsAndLeavesSlashAndNonAsciiRaw) {
  Envelope e = plain();
  // The explicit length must match the bytes in the literal: 13 single-byte characters, one of two
  // bytes and one of four make 19. Adding a character means raising it, or the tail is cut off.
  e.text = std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80", 19);
  const std::string json = envelope_to_json(e);
  // The raw literal holds the backslash escapes as text, the way the writer must emit them. The
  // ordinary literal after it holds real bytes, because 0x7f and the multi-byte characters go out
  // unchanged.
  EXPECT_NE(json.find(R"("text":"q\"b\\/\b\f\n\r\t\u0001\u001f)"
                      "\x7f\xc3\xa9\xf0\x9f\x98\x80\""),
            std::string::npos)
      << json;
  EXPECT_EQ(parse_envelope(json).value(), e);
}

// The last two members have defaults so that a plain success needs three values. A success with an
// attachment has to spell out an error kind, which is then not looked at, to reach has_attachment.
struct ParseCase {
  const char* label;
  std::string text;
  bool ok;
  ErrorKind error = ErrorKind::kSyntax;  // when !ok
  bool has_attachment = false;
};

// GoogleTest finds this overload by argument lookup and prints the label for a failing case
// instead of a dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class EnvelopeParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EnvelopeParseTest, ReadsObjectAndArrayForms) {
  const ParseCase& c = GetParam();
  auto parsed = parse_envelope(c.text);
  // Must be an ASSERT: the lines below read either the error or the value, and only one of them
  // exists.
  ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
  if (!c.ok) {
    EXPECT_EQ(parsed.error().kind, c.error);
    return;
  }
  EXPECT_EQ(parsed->id, "m1");
  EXPECT_EQ(parsed->account_id, "acc");
  EXPECT_EQ(parsed->attachment.has_value(), c.has_attachment);
}

// Has exactly the five attachment keys. AttachmentSixthKey cuts off the closing brace and appends
// another key, which must fail, whereas an unknown key in the envelope itself is skipped.
const std::string kAtt =
    std::string(R"({"id":")") + kId + R"(","name":"a","size":1,"source":"s","modified_ms":2})";
// A fragment without braces that ends in a comma, so a case must add the opening brace, at least
// one more key and the closing brace.
const std::string kHead = R"("id":"m1","account_id":"acc","sender":"","text":"t",)";

// Numbers are tested on both sides of their type. Hops 255 fits eight bits, while 256 and -1 are
// kInvalidValue. Timestamp 18446744073709551615 is the largest 64-bit value; one more is
// kInvalidType, like a fraction, but -1 is kInvalidValue. The array form needs six or seven
// elements: five give kInvalidLength, eight give kTrailingCharacters.
INSTANTIATE_TEST_SUITE_P(
    Texts, EnvelopeParseTest,
    ::testing::Values(
        ParseCase{"Object", "{" + kHead + R"("timestamp":0,"hops":0})", true},
        ParseCase{"WhiteSpaceAround",
                  " \t\r\n{" + kHead +
                      R"("timestamp":0,"hops":0} )"
                      "\r\n",
                  true},
        ParseCase{"ExtraKeySkipped",
                  "{" + kHead + R"("future":[1,{"a":null}],"timestamp":0,"hops":0})", true},
        ParseCase{"NullAttachment", "{" + kHead + R"("timestamp":0,"hops":0,"attachment":null})",
                  true},
        ParseCase{"WithAttachment",
                  "{" + kHead + R"("timestamp":0,"hops":0,"attachment":)" + kAtt + "}", true,
                  ErrorKind::kSyntax, true},
        ParseCase{"U64Max", "{" + kHead + R"("timestamp":18446744073709551615,"hops":255})", true},
        ParseCase{"SixElements", R"(["m1","acc","","t",0,0])", true},
        ParseCase{"SevenWithNull", R"(["m1","acc","","t",0,0,null])", true},
        ParseCase{"SevenWithAttachmentArray",
                  std::string(R"(["m1","acc","","t",0,0,[")") + kId + R"(","a",1,"s",2]])", true,
                  ErrorKind::kSyntax, true},
        ParseCase{"FiveElements", R"(["m1","acc","","t",0])", false, ErrorKind::kInvalidLength},
        ParseCase{"EightElements", R"(["m1","acc","","t",0,0,null,1])", false,
                  ErrorKind::kTrailingCharacters},
        ParseCase{"MissingHops", "{" + kHead + R"("timestamp":0})", false,
                  ErrorKind::kMissingField},
        ParseCase{"RepeatedId", "{" + kHead + R"("timestamp":0,"hops":0,"id":"x"})", false,
                  ErrorKind::kDuplicateField},
        ParseCase{"Hops256", "{" + kHead + R"("timestamp":0,"hops":256})", false,
                  ErrorKind::kInvalidValue},
        ParseCase{"HopsNegative", "{" + kHead + R"("timestamp":0,"hops":-1})", false,
                  ErrorKind::kInvalidValue},
        ParseCase{"TimestampFraction", "{" + kHead + R"("timestamp":1.5,"hops":0})", false,
                  ErrorKind::kInvalidType},
        ParseCase{"TimestampNegative", "{" + kHead + R"("timestamp":-1,"hops":0})", false,
                  ErrorKind::kInvalidValue},
        ParseCase{"TimestampPast64Bits",
                  "{" + kHead + R"("timestamp":18446744073709551616,"hops":0})", false,
                  ErrorKind::kInvalidType},
        ParseCase{"TextNotString",
                  R"({"id":"m1","account_id":"acc","sender":"","text":1,)"
                  R"("timestamp":0,"hops":0})",
                  false, ErrorKind::kInvalidType},
        ParseCase{"AttachmentSixthKey",
                  "{" + kHead + R"("timestamp":0,"hops":0,"attachment":)" +
                      kAtt.substr(0, kAtt.size() - 1) + R"(,"x":1}})",
                  false, ErrorKind::kSyntax},
        ParseCase{"AttachmentWithoutSource",
                  "{" + kHead +
                      R"("timestamp":0,"hops":0,"attachment":{"id":"x","name":"a",)"
                      R"("size":1,"modified_ms":2}})",
                  false, ErrorKind::kMissingField},
        ParseCase{"TrailingText", "{" + kHead + R"("timestamp":0,"hops":0}x)", false,
                  ErrorKind::kTrailingCharacters},
        ParseCase{"String", R"("m1")", false, ErrorKind::kInvalidType},
        ParseCase{"Empty", "", false, ErrorKind::kEof}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

struct AcceptCase {
  const char* label;
  std::string current;
  Envelope envelope;
  bool accepted;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.label; }

class EnvelopeAcceptanceTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(EnvelopeAcceptanceTest, AcceptsAtEachBoundary) {
  EXPECT_EQ(is_acceptable_envelope(GetParam().current, GetParam().envelope), GetParam().accepted);
}

// Works on a fresh copy of plain(), so changes made for one case cannot leak into the next.
Envelope with(std::function<void(Envelope&)> change) {
  Envelope e = plain();
  change(e);
  return e;
}

// 4096 bytes of two-byte characters: 2048 characters.
const std::string kText4096 = [] {
  // Two-byte characters show which unit the limit uses. Adding "x" gives 4097 bytes but only 2049
  // characters, and that text must be refused, so bytes are counted.
  std::string s;
  for (int i = 0; i < 2048; ++i) s += "\xc3\xa9";
  return s;
}();

// Limits come in pairs, the last accepted value and the first refused one: id 128 and 129 bytes,
// sender 256 and 257, hops 32 and 33. An empty sender is fine, an empty id is not. ChatOff has
// equal but empty accounts, so equality alone is not enough. Text made only of white space is
// refused, including Unicode spaces such as U+3000.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, EnvelopeAcceptanceTest,
    ::testing::Values(
        AcceptCase{"Plain", "acc", plain(), true},
        AcceptCase{"ChatOff", "", with([](Envelope& e) { e.account_id = ""; }), false},
        AcceptCase{"OtherAccount", "acc2", plain(), false},
        AcceptCase{"AccountCaseDiffers", "Acc", plain(), false},
        AcceptCase{"Id128", "acc", with([](Envelope& e) { e.id = std::string(128, 'i'); }), true},
        AcceptCase{"Id129", "acc", with([](Envelope& e) { e.id = std::string(129, 'i'); }), false},
        AcceptCase{"IdEmpty", "acc", with([](Envelope& e) { e.id = ""; }), false},
        AcceptCase{"SenderEmpty", "acc", with([](Envelope& e) { e.sender = ""; }), true},
        AcceptCase{"Sender256", "acc", with([](Envelope& e) { e.sender = std::string(256, 's'); }),
                   true},
        AcceptCase{"Sender257", "acc", with([](Envelope& e) { e.sender = std::string(257, 's'); }),
                   false},
        AcceptCase{"Text4096TwoByteChars", "acc", with([](Envelope& e) { e.text = kText4096; }),
                   true},
        AcceptCase{"Text4097", "acc", with([](Envelope& e) { e.text = kText4096 + "x"; }), false},
        AcceptCase{"TextSpacesOnly", "acc", with([](Envelope& e) { e.text = " \t\r\n "; }), false},
        AcceptCase{"TextUnicodeSpaceOnly", "acc",
                   with([](Envelope& e) { e.text = "\xe3\x80\x80\xc2\xa0\xe2\x80\xa8"; }), false},
        AcceptCase{"TextEmpty", "acc", with([](Envelope& e) { e.text = ""; }), false},
        AcceptCase{"TextPaddedWord", "acc", with([](Envelope& e) { e.text = "\xe3\x80\x80x "; }),
                   true},
        AcceptCase{"Hops32", "acc", with([](Envelope& e) { e.hops = 32; }), true},
        AcceptCase{"Hops33", "acc", with([](Envelope& e) { e.hops = 33; }), false},
        AcceptCase{"ValidAttachment", "acc", with([](Envelope& e) { e.attachment = attachment(); }),
                   true},
        AcceptCase{"InvalidAttachment", "acc", with([](Envelope& e) {
                     e.attachment = attachment();
                     // The name is the one difference from ValidAttachment, so the refusal must
                     // come from it.
                     e.attachment->name = "..";
                   }),
                   false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Random text: ASCII with every control character, two-, three- and four-byte characters.
std::string random_text(std::mt19937_64& rng) {
  // Each piece is a complete UTF-8 character, so joining them in any order still gives valid
  // UTF-8. The last four-byte piece is U+10FFFF, the highest code point.
  static const char* const kPieces[] = {"a",
                                        "\"",
                                        "\\",
                                        "/",
                                        "\x01",
                                        "\x1f",
                                        "\n",
                                        "\t",
                                        "\x7f",
                                        "\xc3\xa9",
                                        "\xe2\x80\xa8",
                                        "\xef\xbf\xbf",
                                        "\xf0\x9f\x98\x80",
                                        "\xf4\x8f\xbf\xbf",
                                        " "};
  std::string out;
  // Gives 0 to 39 pieces, so empty strings turn up as well.
  const std::size_t n = rng() % 40;
  for (std::size_t i = 0; i < n; ++i) out += kPieces[rng() % std::size(kPieces)];
  return out;
}

TEST(EnvelopeRoundTripTest, RandomEnvelopesSurviveWriteAndRead) {
  // The fixed seed makes a failing envelope come back on the next run. Adding or removing a draw
  // shifts all the values after it.
  std::mt19937_64 rng(20261226);
  // Values a codec would damage if it went through a double or a signed 64-bit integer.
  constexpr std::uint64_t kExtremes[] = {0, 1, std::numeric_limits<std::uint64_t>::max(),
                                         std::numeric_limits<std::uint64_t>::max() - 1, 1ULL << 63};
  for (int i = 0; i < 2000; ++i) {
    // Brace initialisation evaluates its members from left to right, which keeps the order of the
    // draws fixed. These envelopes need not be acceptable, since hops may be anything from 0 to
    // 255 and the id may be empty.
    Envelope e{random_text(rng),
               random_text(rng),
               random_text(rng),
               random_text(rng),
               i % 2 ? kExtremes[rng() % 5] : rng(),
               static_cast<std::uint8_t>(rng()),
               std::nullopt};
    if (rng() % 3 == 0) {
      e.attachment = Attachment{random_text(rng), random_text(rng), kExtremes[rng() % 5],
                                random_text(rng), rng()};
    }
    const std::string json = envelope_to_json(e);
    auto back = parse_envelope(json);
    ASSERT_TRUE(back) << json;
    EXPECT_EQ(*back, e) << json;
    // Writing the parsed value again must give the same bytes, so reading loses nothing the writer
    // would show.
    EXPECT_EQ(envelope_to_json(*back), json);
  }
}

// Unlike envelope_to_json, which keeps the declared order, this form sorts keys at both levels:
// "modified_ms" comes before "name" inside the attachment too.
TEST(EnvelopeValueTest, SnapshotFormSortsEveryKey) {
  Envelope e = plain();
  e.attachment = attachment();
  EXPECT_EQ(envelope_to_value(e).dump(),
            R"({"account_id":"acc","attachment":{"id":")" + std::string(kId) +
                R"(","modified_ms":1700000000000,"name":"a.txt","size":12,"source":"dev-1"},)"
                R"("hops":3,"id":"m1","sender":"dev-1","text":"hi","timestamp":1700000000000})");
}

}  // namespace
}  // namespace corvend_remote::global_chat
