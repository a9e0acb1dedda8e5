#include "libs/trov_common/src/webrtc/endpoint.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "libs/trov_common/src/webrtc/sdp.h"

namespace trov_common::webrtc {
namespace {

// The JSON text inside an endpoint this module wrote.
std::string json_of(const SessionDescription& description, bool relay_only) {
  auto endpoint = encode_webrtc_endpoint(description, relay_only);
  EXPECT_TRUE(endpoint.has_value());
  auto json = decode_webrtc_endpoint(*endpoint);
  EXPECT_TRUE(json.has_value()) << json.error().text();
  return json.value_or("");
}

struct DecodeCase {
  std::string name;
  std::string endpoint;
  std::string expected;  // the JSON text, or the error text when `fails`
  bool fails;
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesTheTextOrTheError) {
  const DecodeCase& c = GetParam();
  auto result = decode_webrtc_endpoint(c.endpoint);
  if (c.fails) {
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().text(), c.expected);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, c.expected);
  }
}

constexpr char kBadFormat[] = "Invalid WebRTC endpoint format";
constexpr char kBadBase64[] = "Failed to decode Base64 SDP";
constexpr char kBadUtf8[] = "Failed to convert decoded bytes to UTF-8";

INSTANTIATE_TEST_SUITE_P(
    Endpoints, DecodeTest,
    testing::Values(DecodeCase{"PrefixAloneIsEmpty", "webrtc://", "", false},
                    DecodeCase{"OneCharacter", "webrtc://YQ==", "a", false},
                    DecodeCase{"TwoCharacters", "webrtc://YWI=", "ab", false},
                    DecodeCase{"Empty", "", kBadFormat, true},
                    DecodeCase{"EightBytes", "webrtc:/", kBadFormat, true},
                    DecodeCase{"UpperCasePrefix", "WEBRTC://YQ==", kBadFormat, true},
                    DecodeCase{"OneSlash", "webrtc:/YQ==", kBadFormat, true},
                    DecodeCase{"OtherScheme", "wss://abc", kBadFormat, true},
                    DecodeCase{"MissingPadding", "webrtc://YQ", kBadBase64, true},
                    DecodeCase{"NonZeroPaddingBits", "webrtc://YR==", kBadBase64, true},
                    DecodeCase{"TrailingNewline", "webrtc://YQ==\n", kBadBase64, true},
                    DecodeCase{"InnerBlank", "webrtc://Y Q==", kBadBase64, true},
                    DecodeCase{"UrlSafeAlphabet", "webrtc://-_8=", kBadBase64, true},
                    DecodeCase{"ExtraPadding", "webrtc://YQ===", kBadBase64, true},
                    DecodeCase{"NotUtf8", "webrtc:///w==", kBadUtf8, true},
                    DecodeCase{"LoneSurrogateBytes", "webrtc://7aCA", kBadUtf8, true}),
    [](const auto& p) { return p.param.name; });

struct EncodeCase {
  std::string name;
  SessionDescription description;
  bool relay_only;
  std::string json;
};

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesTheCompactObject) {
  EXPECT_EQ(json_of(GetParam().description, GetParam().relay_only), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, EncodeTest,
    testing::Values(
        EncodeCase{
            "LineFeedsBecomeCrLf",
            {SdpType::Offer, "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-"},
            false,
            R"({"ice_policy":"all","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n","type":"offer"})"},
        EncodeCase{
            "OnlyCandidatesLeaveEmptySdp",
            {SdpType::Offer, "a=candidate:1 1 udp 1 1.2.3.4 5 typ host\r\na=end-of-candidates\r\n"},
            false,
            R"({"ice_policy":"all","sdp":"","type":"offer"})"},
        EncodeCase{"RelayOnlyAnswerHasTwoKeys",
                   {SdpType::Answer, "v=0\r\n"},
                   true,
                   R"({"sdp":"v=0\r\n","type":"answer"})"},
        EncodeCase{"CandidateFurtherInStays",
                   {SdpType::Pranswer, "v=0\r\nx=a=candidate:1\r\na=candidate:2 x\r\n"},
                   true,
                   R"({"sdp":"v=0\r\nx=a=candidate:1\r\n","type":"pranswer"})"},
        EncodeCase{"EndOfCandidatesPrefixDropped",
                   {SdpType::Rollback, "v=0\r\na=end-of-candidatesXYZ\r\na=mid:0\r\n"},
                   true,
                   R"({"sdp":"v=0\r\na=mid:0\r\n","type":"rollback"})"},
        EncodeCase{"LoneCrStaysOnLastLine",
                   {SdpType::Unspecified, "v=0\r\ns=-\r"},
                   true,
                   R"({"sdp":"v=0\r\ns=-\r\r\n","type":"Unspecified"})"},
        EncodeCase{"QuotesAndControlsEscaped",
                   {SdpType::Offer, "s=\"a\\b\"\t\x01"},
                   true,
                   R"({"sdp":"s=\"a\\b\"\t\u0001\r\n","type":"offer"})"},
        EncodeCase{"EmptySdp", {SdpType::Offer, ""}, true, R"({"sdp":"","type":"offer"})"}),
    [](const auto& p) { return p.param.name; });

TEST(EncodeTest, EndpointIsPrefixAndPaddedBase64) {
  auto endpoint = encode_webrtc_endpoint({SdpType::Answer, "v=0\r\n"}, true);
  ASSERT_TRUE(endpoint.has_value());
  // {"sdp":"v=0\r\n","type":"answer"}
  EXPECT_EQ(*endpoint, "webrtc://eyJzZHAiOiJ2PTBcclxuIiwidHlwZSI6ImFuc3dlciJ9");
}

struct ReadCase {
  std::string name;
  std::string json;
  std::optional<SessionDescription> expected;  // none: the read fails
  std::string error_fragment;
};

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, ReadsOrFails) {
  const ReadCase& c = GetParam();
  auto result = read_endpoint_description(c.json);
  if (!c.expected) {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text().find(c.error_fragment), std::string::npos)
        << result.error().text();
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, *c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadTest,
    testing::Values(
        ReadCase{
            "Object", R"({"sdp":"v=0\r\n","type":"offer"})", {{SdpType::Offer, "v=0\r\n"}}, ""},
        ReadCase{"ExtraKeySkipped",
                 R"({"ice_policy":"all","type":"answer","sdp":"x","z":[{}]})",
                 {{SdpType::Answer, "x"}},
                 ""},
        ReadCase{"TwoElementArray", R"(["pranswer","s"])", {{SdpType::Pranswer, "s"}}, ""},
        ReadCase{"UnspecifiedWord",
                 R"({"type":"Unspecified","sdp":""})",
                 {{SdpType::Unspecified, ""}},
                 ""},
        ReadCase{"RollbackWord", R"({"type":"rollback","sdp":""})", {{SdpType::Rollback, ""}}, ""},
        ReadCase{"RepeatedType", R"({"type":"offer","sdp":"","type":"offer"})", std::nullopt,
                 "duplicate field"},
        ReadCase{"RepeatedSdp", R"({"sdp":"","type":"offer","sdp":""})", std::nullopt,
                 "duplicate field"},
        ReadCase{"MissingSdp", R"({"type":"offer"})", std::nullopt, "missing field"},
        ReadCase{"MissingType", R"({"sdp":""})", std::nullopt, "missing field"},
        ReadCase{"WordCaseMatters", R"({"type":"Offer","sdp":""})", std::nullopt,
                 "one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback`"},
        ReadCase{"LowerUnspecified", R"({"type":"unspecified","sdp":""})", std::nullopt,
                 "unknown variant"},
        ReadCase{"OneElementArray", R"(["offer"])", std::nullopt, "invalid length"},
        ReadCase{"ThreeElementArray", R"(["offer","s","x"])", std::nullopt, "trailing"},
        ReadCase{"NotObject", R"("offer")", std::nullopt, "invalid type"},
        ReadCase{"TypeNotString", R"({"type":1,"sdp":""})", std::nullopt, "invalid type"},
        ReadCase{"TrailingText", R"({"type":"offer","sdp":""} x)", std::nullopt, "trailing"},
        ReadCase{"Empty", "", std::nullopt, "end of text"}),
    [](const auto& p) { return p.param.name; });

// Encoding, decoding and reading gives back the description with its SDP trimmed.
TEST(EndpointRoundTrip, GivesTheTrimmedDescription) {
  std::mt19937 random(7);
  const std::string pieces[] = {"v=0",
                                "a=candidate:1 1 udp 2 10.0.0.1 9 typ host",
                                "a=end-of-candidates",
                                "m=application 9 UDP/DTLS/SCTP webrtc",
                                "a=fingerprint:sha-256 AB:CD",
                                "s=\"q\"\\",
                                "a=ice-ufrag:x\x7f",
                                "a=msid:\xc3\xa9",
                                ""};
  const SdpType types[] = {SdpType::Unspecified, SdpType::Offer, SdpType::Pranswer, SdpType::Answer,
                           SdpType::Rollback};
  for (int round = 0; round < 300; ++round) {
    std::string sdp;
    const int lines = static_cast<int>(random() % 8);
    for (int i = 0; i < lines; ++i) {
      sdp += pieces[random() % std::size(pieces)];
      sdp += random() % 2 ? "\r\n" : "\n";
    }
    if (random() % 3 == 0) sdp += "s=last";
    const SessionDescription description{types[random() % 5], sdp};
    const bool relay_only = random() % 2 == 0;
    auto endpoint = encode_webrtc_endpoint(description, relay_only);
    ASSERT_TRUE(endpoint.has_value());
    auto json = decode_webrtc_endpoint(*endpoint);
    ASSERT_TRUE(json.has_value()) << json.error().text();
    EXPECT_EQ(json->rfind(R"({"ice_policy":"all",)", 0) == 0, !relay_only);
    auto read = read_endpoint_description(*json);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->type, description.type);
    EXPECT_EQ(read->sdp, trim_candidate_lines(sdp));
    EXPECT_EQ(read->sdp.find("a=candidate:"), std::string::npos);
  }
}

struct FingerprintCase {
  std::string name;
  std::string sdp;
  std::string expected;  // the value, or the error text when `fails`
  bool fails;
};

class FingerprintTest : public testing::TestWithParam<FingerprintCase> {};

TEST_P(FingerprintTest, FindsTheValue) {
  const FingerprintCase& c = GetParam();
  auto result = sdp_fingerprint(c.sdp);
  if (c.fails) {
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().text(), c.expected);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, c.expected);
  }
}

constexpr char kNotFound[] = "SDP fingerprint attribute not found";

INSTANTIATE_TEST_SUITE_P(
    Sdps, FingerprintTest,
    testing::Values(
        FingerprintCase{"SessionLevel", "v=0\r\na=fingerprint:sha-256 AA:BB\r\n", "sha-256 AA:BB",
                        false},
        FingerprintCase{"ExactlyAsWritten", "v=0\na=fingerprint:SHA-256  aa:Bb \n",
                        "SHA-256  aa:Bb ", false},
        FingerprintCase{"FirstSessionOneWins", "v=0\r\na=fingerprint:one\r\na=fingerprint:two\r\n",
                        "one", false},
        FingerprintCase{"ApplicationSectionOnly",
                        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                        "a=fingerprint:sha-256 CC\r\n",
                        "sha-256 CC", false},
        FingerprintCase{"AudioSectionIgnored",
                        "v=0\r\nm=audio 9 RTP 0\r\na=fingerprint:sha-256 DD\r\n", kNotFound, true},
        FingerprintCase{"VideoBeforeApplication",
                        "v=0\r\nm=video 9 RTP 0\r\na=fingerprint:v\r\n"
                        "m=application 9 x\r\na=fingerprint:app\r\n",
                        "app", false},
        FingerprintCase{"ValuelessSessionHidesLaterSessionOne",
                        "v=0\r\na=fingerprint\r\na=fingerprint:hidden\r\n", kNotFound, true},
        FingerprintCase{"ValuelessSessionStillSearchesMedia",
                        "v=0\r\na=fingerprint\r\na=fingerprint:hidden\r\n"
                        "m=application 9 x\r\na=fingerprint:media\r\n",
                        "media", false},
        FingerprintCase{"ValuelessMediaGoesToNextSection",
                        "v=0\r\nm=application 9 x\r\na=fingerprint\r\na=fingerprint:no\r\n"
                        "m=application 9 y\r\na=fingerprint:yes\r\n",
                        "yes", false},
        FingerprintCase{"EmptyValueCounts", "v=0\r\na=fingerprint:\r\n", "", false},
        FingerprintCase{"None", "v=0\r\ns=-\r\n", kNotFound, true},
        FingerprintCase{"EmptyText", "", "SDP does not begin with a v= line", true},
        FingerprintCase{"FirstLineNotVersion", "s=-\r\nv=0\r\n",
                        "SDP does not begin with a v= line", true},
        FingerprintCase{"MalformedLine", "v=0\r\nfingerprint\r\n",
                        "SDP line 2 is not of the form x=value", true},
        FingerprintCase{"EmptyInnerLine", "v=0\r\n\r\na=fingerprint:x\r\n",
                        "SDP line 2 is not of the form x=value", true}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace trov_common::webrtc
