/*
 * Pins the rendezvous packet codec to exact byte sequences written as hex text. One table pairs
 * packet values with their encoding and checks both directions. Another decodes input and encodes
 * it again, which shows what is replaced, dropped or rewritten. The refusal tables expect an error
 * containing a given piece of text, for decoding and for encoding. Every table feeds a
 * parameterised suite, while single tests cover storage sharing, the nesting limit, the size limit
 * and SignedKeyParams. Hex passes through the parsing helpers first, so spacing and shorthand such
 * as FF*9 (nine FF bytes) do not affect a comparison.
 */
#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "tests/libs/trov_common/rendezvous/hex.h"

namespace trov_common::rendezvous {
namespace {

using testing::from_hex;
using ::testing::HasSubstr;
using testing::hex_bytes;
using testing::repeat_hex;
using testing::text_bytes;
using testing::to_hex;
using testing::varint_hex;

// A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded and
// the marker text returned. The marker is not hex, so the caller's comparison fails as well.
std::string encode_hex(const RendezvousPacket& packet) {
  auto bytes = encode_rendezvous_packet(packet);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
  return bytes ? to_hex(*bytes) : "<failed>";
}

// On failure the error is recorded with the input, and an empty packet lets the caller carry on to
// its own checks.
RendezvousPacket decode_hex(const std::string& hex) {
  auto packet = decode_rendezvous_packet(hex_bytes(hex));
  EXPECT_TRUE(packet.has_value()) << hex << ": " << packet.error().message;
  return packet ? *packet : RendezvousPacket{};
}

// Builds an unrecognised field whose value sits in the numeric member, with the bytes member left
// empty. The number is not checked here, which lets the encoder refusal cases pass 0 and
// 0x20000000.
UnknownField varint_field(std::uint32_t number, std::uint64_t value) {
  return {number, WireType::kVarint, value, {}};
}

// Hex text rather than bytes, so it can be spliced into expected encodings. Its 32 bytes appear
// there behind the length byte 20, and the 48 bytes of kSealed48 behind 30.
const std::string kKey32 = repeat_hex("11", 32);
const std::string kSealed48 = repeat_hex("22", 48);

// ---- Encoding: value -> bytes, and the bytes decode back to the value ----

struct EncodingCase {
  // Becomes part of the test's name, so it must be unique within the table and use only characters
  // that GoogleTest accepts in names.
  std::string name;
  RendezvousPacket packet;
  std::string hex;
};

// Lets GoogleTest show a failing parameter by its name instead of dumping the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const EncodingCase& c) { return out << c.name; }

// Each encoding starts with a tag, field number << 3 | wire type, written as a varint. NatProbe is
// field 20 and length-delimited (wire type 2), so its tag is 20 << 3 | 2 = 162, written A2 01. The
// next byte is the length of the body, which must change whenever the body does.
std::vector<EncodingCase> encoding_cases() {
  std::vector<EncodingCase> cases;
  const auto add = [&](std::string name, RendezvousPacket packet, std::string hex) {
    cases.push_back({std::move(name), std::move(packet), std::move(hex)});
  };
  add("EmptyPacket", {}, "");
  add("NatProbeSerial3", RendezvousPacket::of(NatProbe{.serial = 3}), "A2 01 02 08 03");
  // A zero serial is left out of the body, but the alternative is still written with length 0.
  // Without that, the packet would decode as one with no alternative.
  add("NatProbeSerial0", RendezvousPacket::of(NatProbe{.serial = 0}), "A2 01 00");
  // A negative int32 is sign-extended to 64 bits, so its varint takes ten bytes, nine FF and a
  // final 01. With the tag 08 the body is 11 bytes, hence 0B.
  add("NatProbeSerialMinus1", RendezvousPacket::of(NatProbe{.serial = -1}), "A2 01 0B 08 FF*9 01");
  // Sign-extended, the minimum is 0xFFFFFFFF80000000. Its low 28 bits are zero and give four 80
  // bytes, and the next seven bits are 1111000, which gives F8.
  add("NatProbeInt32Min", RendezvousPacket::of(NatProbe{.serial = INT32_MIN}),
      "A2 01 0B 08 80 80 80 80 F8 FF FF FF FF 01");
  // The 31 set bits fill four groups of seven and leave three bits for the last byte, 07.
  add("NatProbeInt32Max", RendezvousPacket::of(NatProbe{.serial = INT32_MAX}),
      "A2 01 06 08 FF FF FF FF 07");
  add("Alternative7False", RendezvousPacket::of(Alternative7{}), "3A 00");
  add("Alternative7True", RendezvousPacket::of(Alternative7{.f2 = true}), "3A 02 10 01");
  {
    // Field 6 is an alternative only when length-delimited (tag 32). As a varint its tag is 30, so
    // it belongs with the unrecognised fields.
    RendezvousPacket p;
    p.unknown.push_back(varint_field(6, 5));
    add("Field6AsVarintIsUnrecognised", p, "30 05");
  }
  {
    // Field 2 is not part of NatProbe, so it is kept in the message's own unknown list and written
    // after serial.
    NatProbe probe{.serial = 1};
    probe.unknown.push_back(varint_field(2, 7));
    add("UnrecognisedAfterKnownFields", RendezvousPacket::of(probe), "A2 01 04 08 01 10 07");
  }
  {
    // The tags are 08, 11, 1A and 2D for fields 1, 2, 3 and 5 with their wire types, and
    // fixed-width values are little-endian. 0x1FFFFFFF is the largest 29-bit field number. Its tag
    // is 0xFFFFFFF8, which takes the five bytes F8 FF FF FF 0F.
    RendezvousPacket p = RendezvousPacket::of(NatProbe{.serial = 1});
    p.unknown = {varint_field(1, 150),
                 {2, WireType::kFixed64, 0x0807060504030201, {}},
                 {3, WireType::kDelimited, 0, hex_bytes("AB CD")},
                 {5, WireType::kFixed32, 0x04030201, {}},
                 varint_field(0x1FFFFFFF, 0)};
    add("PacketUnrecognisedOfEveryWireTypeAfterTheAlternative", p,
        "A2 01 02 08 01 08 96 01 11 01 02 03 04 05 06 07 08 1A 02 AB CD 2D 01 02 03 04 "
        "F8 FF FF FF 0F 00");
  }
  add("NatProbeReplyEmpty", RendezvousPacket::of(NatProbeReply{}), "AA 01 00");
  // A server list that is present but empty is written as 12 00, which keeps it distinct from the
  // absent list in the case above.
  add("NatProbeReplyEmptyServerList",
      RendezvousPacket::of(NatProbeReply{.server_list = ServerListUpdate{}}), "AA 01 02 12 00");
  // The inner list is 7 bytes: 08 02 for the serial, 12 01 61 for "a" and 12 00 for the empty
  // name. Repeated entries are written even when empty, or the list would come back shorter. The
  // outer length is 2 + 2 + 7 = 11, or 0B.
  add("NatProbeReplyWithList",
      RendezvousPacket::of(NatProbeReply{
          .port = 5, .server_list = ServerListUpdate{.serial = 2, .servers = {"a", ""}}}),
      "AA 01 0B 08 05 12 07 08 02 12 01 61 12 00");
  // The length 56 is 86 in decimal: 2 + 32 for the first key, 2 + 48 for the second and 2 for the
  // version.
  add("KeyAgreementReplyVersion1",
      RendezvousPacket::of(
          KeyAgreement{.keys = {hex_bytes(kKey32), hex_bytes(kSealed48)}, .version = 1}),
      "CA 01 56 0A 20 " + kKey32 + " 0A 30 " + kSealed48 + " 10 01");
  // Version 0 is the default and is left out, so the body is two bytes shorter than above, 54
  // instead of 56.
  add("KeyAgreementReplyVersion0",
      RendezvousPacket::of(KeyAgreement{.keys = {hex_bytes(kKey32), hex_bytes(kSealed48)}}),
      "CA 01 54 0A 20 " + kKey32 + " 0A 30 " + kSealed48);
  add("KeyAgreementEmptyKeyEntry", RendezvousPacket::of(KeyAgreement{.keys = {Bytes{}}}),
      "CA 01 02 0A 00");
  // A uint32 is not sign-extended: all 32 bits set take five bytes ending in 0F, not ten.
  add("KeyAgreementSignedParams",
      RendezvousPacket::of(KeyAgreement{.version = 0xFFFFFFFF, .signed_params = hex_bytes("01")}),
      "CA 01 09 10 FF FF FF FF 0F 1A 01 01");
  add("HttpRelayRequestEmptyHeader",
      RendezvousPacket::of(HttpRelayRequest{.headers = {HttpRelayHeader{}}}), "DA 01 02 1A 00");
  // The length 18 is 24 in decimal, from 6 bytes of method, 6 of path, 8 of header and 4 of body.
  // The header's own length, 06, covers its name and value fields.
  add("HttpRelayRequest",
      RendezvousPacket::of(HttpRelayRequest{.method = "POST",
                                            .path = "/a?b",
                                            .headers = {{.name = "k", .value = "v"}},
                                            .body = text_bytes("{}")}),
      "DA 01 18 0A 04 50 4F 53 54 12 04 2F 61 3F 62 1A 06 0A 01 6B 12 01 76 22 02 7B 7D");
  add("HttpRelayResponse",
      RendezvousPacket::of(HttpRelayResponse{
          .status = 200, .headers = {{.name = "k"}}, .body = text_bytes("x"), .error = "e"}),
      "E2 01 0E 08 C8 01 12 03 0A 01 6B 1A 01 78 22 01 65");
  add("Alternative16", RendezvousPacket::of(Alternative16{.f2 = 5}), "82 01 02 10 05");
  // A chosen value is written even when it is zero, because the choice itself carries information.
  // The C++ type selects the field: an int goes to field 5 (tag 28), and the bool in the next case
  // to field 6 (tag 30).
  add("Alternative11ChoiceInt0", RendezvousPacket::of(Alternative11{.choice = 0}), "5A 02 28 00");
  add("Alternative11ChoiceFalse",
      RendezvousPacket::of(Alternative11{.f1 = text_bytes("AB"), .choice = false}),
      "5A 06 0A 02 41 42 30 00");
  // The choice is written after field 12 although its number is lower, so the output is not sorted
  // by field number.
  add("Alternative11ChoiceAfterField12",
      RendezvousPacket::of(Alternative11{.choice = 7, .f12 = "x"}), "5A 05 62 01 78 28 07");
  add("Alternative19ChoiceEmptyString",
      RendezvousPacket::of(Alternative19{.choice = std::string()}), "9A 01 02 22 00");
  add("Alternative19ChoiceEmptyBytes", RendezvousPacket::of(Alternative19{.choice = Bytes{}}),
      "9A 01 02 2A 00");
  // FF is not valid UTF-8, yet it is accepted here because the Bytes form of the choice has no
  // text rule. The same byte in the string form is refused.
  add("Alternative19ChoiceNonUtf8Bytes",
      RendezvousPacket::of(Alternative19{.choice = hex_bytes("FF")}), "9A 01 03 2A 01 FF");
  add("Alternative19ChoiceAfterField12",
      RendezvousPacket::of(Alternative19{.choice = std::string("a"), .f12 = "b"}),
      "9A 01 06 62 01 62 22 01 61");
  // A box that is present but holds 0 keeps its own tag and a zero length, so presence survives
  // the round trip.
  add("Alternative9Int64Box0", RendezvousPacket::of(Alternative9{.f8 = Int64Box{}}), "4A 02 42 00");
  add("Alternative9Int64BoxMinus1", RendezvousPacket::of(Alternative9{.f8 = Int64Box{.f1 = -1}}),
      "4A 0D 42 0B 08 FF*9 01");
  // Only bit 63 is set. Nine bytes carry the 63 zero bits below it, and the tenth holds the single
  // bit, 01.
  add("Alternative9Int64BoxMin",
      RendezvousPacket::of(Alternative9{.f8 = Int64Box{.f1 = INT64_MIN}}),
      "4A 0D 42 0B 08 80*9 01");
  add("Alternative12EmptyStringBox", RendezvousPacket::of(Alternative12{.f5 = StringBox{}}),
      "62 02 2A 00");
  // StringBox is the type of both alternative 17 and alternative 26, so the type alone cannot pick
  // a field and with<> names the number.
  add("StringBoxAsAlternative17", RendezvousPacket::with<17>(StringBox{.f1 = "a"}),
      "8A 01 03 0A 01 61");
  add("StringBoxAsAlternative26", RendezvousPacket::with<26>(StringBox{.f1 = "a"}),
      "D2 01 03 0A 01 61");
  // Lengths count bytes and not characters: a two-byte and a four-byte character give 06.
  add("StringBoxMultiByteUtf8",
      RendezvousPacket::with<17>(StringBox{.f1 = "\xC3\xA9\xF0\x9F\x98\x80"}),
      "8A 01 08 0A 06 C3 A9 F0 9F 98 80");
  add("Alternative23", RendezvousPacket::of(Alternative23{.f2 = {"", "b"}}),
      "BA 01 05 12 00 12 01 62");
  add("Alternative24", RendezvousPacket::of(Alternative24{.f1 = hex_bytes("00 FF")}),
      "C2 01 04 0A 02 00 FF");
  {
    // An unrecognised field is kept even when its value is empty. Dropping it like a default would
    // lose data this code does not understand.
    Alternative29 alt{.f1 = "a", .f4 = "d"};
    alt.unknown.push_back({13, WireType::kDelimited, 0, Bytes{}});
    add("Alternative29UnrecognisedEmptyBytes", RendezvousPacket::of(alt),
        "EA 01 08 0A 01 61 22 01 64 6A 00");
  }
  {
    // A body of 300 bytes takes a two-byte length.
    Alternative13 alt{.f6 = hex_bytes(repeat_hex("AA", 300))};
    // The body's 300 is written AC 02. Adding the tag 32 and those two length bytes gives 303 for
    // the outer length, written AF 02, so the size of an inner length must be counted in the outer
    // one.
    add("TwoByteLengths", RendezvousPacket::of(alt), "6A AF 02 32 AC 02 " + repeat_hex("AA", 300));
  }
  return cases;
}

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, EncodesToTheBytesAndDecodesBack) {
  const EncodingCase& c = GetParam();
  auto encoded = encode_rendezvous_packet(c.packet);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
  // Both sides are turned into normalised hex, so a mismatch prints as readable bytes and the
  // shorthand in the table is expanded.
  EXPECT_EQ(to_hex(*encoded), to_hex(from_hex(c.hex)));
  // Exactly sized: nothing allocated beyond the encoding.
  EXPECT_EQ(encoded->capacity(), encoded->size());
  EXPECT_EQ(decode_hex(c.hex), c.packet);
}

INSTANTIATE_TEST_SUITE_P(Examples, EncodingTest, ::testing::ValuesIn(encoding_cases()),
                         [](const auto& test) { return test.param.name; });

// The two inputs have the same body and differ only in the tag: 17 << 3 | 2 = 138 gives 8A 01, and
// 26 << 3 | 2 = 210 gives D2 01. Equality therefore has to include the field number, not just the
// type and content.
TEST(RendezvousPacketTest, AlternativesSeventeenAndTwentySixStayApart) {
  const RendezvousPacket p17 = decode_hex("8A 01 03 0A 01 61");
  const RendezvousPacket p26 = decode_hex("D2 01 03 0A 01 61");
  EXPECT_EQ(p17.alternative_field(), 17);
  EXPECT_EQ(p26.alternative_field(), 26);
  ASSERT_NE(p17.get_if_field<17>(), nullptr);
  EXPECT_EQ(p17.get_if_field<17>()->f1, "a");
  EXPECT_EQ(p17.get_if_field<26>(), nullptr);
  EXPECT_NE(p17, p26);
}

// Pointer comparison shows that decoded byte fields are views into the input frame and not copies.
TEST(RendezvousPacketTest, DecodedBytesShareTheFrameStorage) {
  const Bytes frame = hex_bytes("CA 01 56 0A 20 " + kKey32 + " 0A 30 " + kSealed48 + " 10 01");
  auto packet = decode_rendezvous_packet(frame);
  ASSERT_TRUE(packet.has_value()) << packet.error().message;
  const KeyAgreement* agreement = packet->get_if<KeyAgreement>();
  ASSERT_NE(agreement, nullptr);
  ASSERT_EQ(agreement->keys.size(), 2u);
  // Five bytes come before the first key: two of packet tag, one of packet length, and the key's
  // own tag and length.
  EXPECT_EQ(agreement->keys[0].data(), frame.data() + 5);
  // The second key starts after the first key's 32 bytes and two more bytes for its own tag and
  // length.
  EXPECT_EQ(agreement->keys[1].data(), frame.data() + 5 + 32 + 2);
  EXPECT_EQ(agreement->version, 1u);
}

TEST(RendezvousPacketTest, SpanInputIsDecodedFromACopy) {
  const std::vector<std::uint8_t> frame = from_hex("C2 01 03 0A 01 7A");
  // A span does not own its storage, so decoded fields cannot share it the way they share a Bytes
  // frame.
  auto packet = decode_rendezvous_packet(std::span<const std::uint8_t>(frame));
  ASSERT_TRUE(packet.has_value()) << packet.error().message;
  EXPECT_EQ(to_hex(packet->get_if<Alternative24>()->f1.span()), "7A");
}

// ---- Replacement: bytes -> the bytes the decoded packet encodes to ----

struct ReplacementCase {
  std::string name;
  std::string input;
  // What must remain after decoding, in canonical form: known fields in the encoder's order, then
  // unrecognised ones in input order.
  std::string reencoded;
};

std::ostream& operator<<(std::ostream& out, const ReplacementCase& c) { return out << c.name; }

class ReplacementTest : public ::testing::TestWithParam<ReplacementCase> {};

// Comparing encodings rather than values makes dropped, reordered and rewritten fields visible in
// the bytes.
TEST_P(ReplacementTest, DecodesAndEncodesAgain) {
  const ReplacementCase& c = GetParam();
  EXPECT_EQ(encode_hex(decode_hex(c.input)), to_hex(from_hex(c.reencoded)));
}

// Opens with wire type 3 and closes with wire type 4. The closing number is separate so that a
// case can mismatch it: group(1, "08 01", 2) gives 0B 08 01 14.
std::string group(std::uint32_t field, std::string inside, std::uint32_t closing_field) {
  return varint_hex(field << 3 | 3) + " " + inside + " " + varint_hex(closing_field << 3 | 4);
}

// In the first case the port 5 of the first reply is gone from the result, because the second
// reply replaces the whole message. Repeated fields append only within one occurrence of their
// message. In OverlongThreeByteTag, C2 81 00 carries 0x42 + (1 << 7) + 0 = 194, the tag of field
// 24, so the padded tag still selects an alternative and replaces the earlier NatProbe. BoolOf2
// shows that any nonzero varint reads as true and is written back as 01.
INSTANTIATE_TEST_SUITE_P(
    Examples, ReplacementTest,
    ::testing::Values(
        // Singular messages and alternatives are replaced, never merged.
        ReplacementCase{"TwoNatProbeRepliesKeepTheSecond", "AA 01 02 08 05 AA 01 02 12 00",
                        "AA 01 02 12 00"},
        ReplacementCase{"TwoKeyAgreementsKeepTheSecondsKeys",
                        "CA 01 06 0A 02 AA BB 10 01 CA 01 03 0A 01 CC", "CA 01 03 0A 01 CC"},
        ReplacementCase{"TwoNatProbesKeepTheLastSerial", "A2 01 02 08 01 A2 01 02 08 02",
                        "A2 01 02 08 02"},
        ReplacementCase{"AnotherAlternativeThenNatProbe", "32 03 0A 01 61 A2 01 02 08 03",
                        "A2 01 02 08 03"},
        ReplacementCase{"Int64BoxTwiceInAlternative12", "62 06 22 02 08 05 22 00", "62 02 22 00"},
        ReplacementCase{"ServerListTwiceInNatProbeReply", "AA 01 09 12 03 12 01 61 12 02 08 00",
                        "AA 01 02 12 00"},
        ReplacementCase{"Alternative11Field5ThenField6", "5A 04 28 07 30 01", "5A 02 30 01"},
        ReplacementCase{"Alternative19BytesThenString", "9A 01 06 2A 01 FF 22 01 61",
                        "9A 01 03 22 01 61"},
        ReplacementCase{"TwoErrorFieldsAnyOrder", "E2 01 09 22 01 61 08 C8 01 22 01 62",
                        "E2 01 06 08 C8 01 22 01 62"},
        ReplacementCase{"RepeatedFieldsAppendInOrder", "BA 01 07 12 01 61 0A 00 12 00",
                        "BA 01 05 12 01 61 12 00"},
        // Groups are skipped and dropped, at any level and however they are closed.
        ReplacementCase{"PacketGroupDropped", group(1, "08 01 12 01 61", 1) + " A2 01 00",
                        "A2 01 00"},
        ReplacementCase{"GroupClosedByAnotherNumber", group(1, "08 01", 2) + " A2 01 00",
                        "A2 01 00"},
        ReplacementCase{"NestedGroupsInAMember",
                        "A2 01 0B 08 03 " + group(5, group(6, "0D 01 02 03 04", 6), 5),
                        "A2 01 02 08 03"},
        ReplacementCase{"GroupInANestedMessage", "AA 01 04 12 02 0B 0C", "AA 01 02 12 00"},
        // A field number counts only with its wire type.
        ReplacementCase{"Field6WithVarintKeptAsUnrecognised", "30 05", "30 05"},
        ReplacementCase{"KnownNumberWrongWireTypeInMember", "A2 01 03 0A 01 FF",
                        "A2 01 03 0A 01 FF"},
        ReplacementCase{"UnrecognisedWrittenAfterKnownFields", "A2 01 04 10 07 08 01",
                        "A2 01 04 08 01 10 07"},
        ReplacementCase{"UnrecognisedKeepInputOrder", "A2 01 06 18 01 10 02 18 03",
                        "A2 01 06 18 01 10 02 18 03"},
        ReplacementCase{"PacketUnrecognisedBeforeAlternative", "08 01 A2 01 00", "A2 01 00 08 01"},
        // Overlong and non-canonical forms are read and written canonically.
        ReplacementCase{"BoolOf2", "3A 02 10 02", "3A 02 10 01"},
        ReplacementCase{"BoolInTenBytes", "3A 0B 10 81 80*8 00", "3A 02 10 01"},
        ReplacementCase{"OverlongTwoByteTagInMember", "82 01 03 88 00 05", "82 01 02 08 05"},
        ReplacementCase{"OverlongTwoByteAlternativeTag", "B2 00 00", "32 00"},
        ReplacementCase{"OverlongInt32", "A2 01 0B 08 83 80*8 00", "A2 01 02 08 03"},
        ReplacementCase{"OverlongThreeByteTag", "A2 01 02 08 03 C2 81 00 00", "C2 01 00"},
        ReplacementCase{"OverlongLength", "C2 01 80 00", "C2 01 00"},
        ReplacementCase{"UnusedDefaultsDropped", "A2 01 02 08 00", "A2 01 00"}),
    [](const auto& test) { return test.param.name; });

// ---- Refusal: each input fails as a whole ----

struct RefusalCase {
  std::string name;
  std::string input;
  std::string error;  // part of the error text
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The fragment often includes the field number and message name, which checks that the error
// points at the innermost message that failed.
TEST_P(RefusalTest, Fails) {
  const RefusalCase& c = GetParam();
  auto packet = decode_rendezvous_packet(hex_bytes(c.input));
  ASSERT_FALSE(packet.has_value()) << c.input;
  EXPECT_THAT(packet.error().message, HasSubstr(c.error));
}

// 0B opens a group with field number 1 and 0C closes it, so this is n groups, each inside the one
// before.
std::string nested_groups(std::size_t n) { return repeat_hex("0B", n) + " " + repeat_hex("0C", n); }

// Each group takes two bytes, one to open and one to close, so the member's length is 2 * n. It is
// written as a varint because 100 groups make 200 bytes, which needs the two-byte length C8 01.
std::string member_with_groups(std::size_t n) {
  return "A2 01 " + varint_hex(2 * n) + " " + nested_groups(n);
}

// Lengths are bounded by the enclosing message, not by the end of the input. In
// GroupPastItsMessage the member has length 1 and holds only 0B, so the 0C after it cannot close
// the group. The nesting cases sit just past the limit, and the one with 100000 groups shows that
// input depth is cut off early.
std::vector<RefusalCase> refusal_cases() {
  // Varint limits follow from seven bits per byte. Nine bytes carry 63 bits, so a tenth may add
  // only one, and 02 or 7F is refused. Four bytes carry 28 bits, so the fifth byte of a 32-bit
  // value may be at most 0F, and 10 is over. For an int32, FF FF FF FF 0F means 4294967295 and not
  // -1, since a negative value must arrive sign-extended in ten bytes.
  return {
      // Values out of range for their type.
      {"Int32Of4294967295", "A2 01 06 08 FF FF FF FF 0F",
       "int32 value out of range in field 1 of NatProbe"},
      {"Int32Of2147483648", "A2 01 06 08 80 80 80 80 08", "int32 value out of range"},
      {"Int32BelowMinimum", "A2 01 0B 08 FF FF FF FF F7 FF FF FF FF 01",
       "int32 value out of range"},
      {"Int32TenthByte02", "A2 01 0B 08 FF*9 02", "longer than 10 bytes"},
      {"Int32TenthByte7F", "A2 01 0B 08 FF*9 7F", "longer than 10 bytes"},
      {"Int32ElevenBytes", "A2 01 0C 08 FF*10 01", "longer than 10 bytes"},
      {"Int64TenthByte02", "4A 0D 42 0B 08 FF*9 02", "longer than 10 bytes in field 1 of Int64Box"},
      {"Int64TenthByte7F", "4A 0D 42 0B 08 FF*9 7F", "longer than 10 bytes"},
      {"UnrecognisedVarintTenthByte02", "08 FF*9 02", "longer than 10 bytes"},
      {"UnrecognisedVarintTenthByte7FInMember", "A2 01 0B 10 FF*9 7F",
       "longer than 10 bytes in NatProbe"},
      {"Uint32Over32Bits", "CA 01 06 10 80 80 80 80 10", "over 32 bits in field 2 of KeyAgreement"},
      {"Uint32OverFiveBytes", "CA 01 07 10 80 80 80 80 80 00", "longer than 5 bytes"},
      {"TagOver32Bits", "80 80 80 80 10 00", "over 32 bits"},
      {"TagOverFiveBytes", "80 80 80 80 80 00", "longer than 5 bytes"},
      {"TagOver32BitsInMember", "A2 01 06 80 80 80 80 10 00", "over 32 bits in NatProbe"},
      {"LengthOverFiveBytes", "0A 80 80 80 80 80 00", "longer than 5 bytes"},
      {"LengthOver32Bits", "0A 80 80 80 80 10", "over 32 bits"},
      {"LengthNear4GiBWithNothingBehind", "0A FF FF FF FF 0F", "truncated"},
      {"AlternativeLengthNear4GiB", "A2 01 FE FF FF FF 0F 08 01", "truncated"},
      // Tags that are never valid.
      {"FieldNumber0", "00", "field number 0"},
      {"FieldNumber0Delimited", "02 00", "field number 0"},
      {"FieldNumber0InMember", "A2 01 02 00 00", "field number 0 in NatProbe"},
      {"FieldNumber0InGroup", "0B 00 0C", "field number 0"},
      {"WireType6", "0E", "invalid wire type"},
      {"WireType7", "0F", "invalid wire type"},
      {"WireType7InMember", "A2 01 01 0F", "invalid wire type"},
      {"StrayEndGroupAtPacketLevel", "0C", "end-group tag outside a group"},
      {"StrayEndGroupInMember", "A2 01 03 08 01 0C", "end-group tag outside a group in NatProbe"},
      {"StrayEndGroupInNestedMessage", "AA 01 02 12 00 AA 01 03 12 01 0C",
       "end-group tag outside a group in ServerListUpdate"},
      {"EndGroupNumber0", "0B 04", "field number 0"},
      // Truncation of each value kind, also in the last field.
      {"TruncatedTag", "80", "truncated"},
      {"TruncatedTagInMember", "A2 01 01 80", "truncated"},
      {"TruncatedVarint", "08 80", "truncated"},
      {"TruncatedInt32InMember", "A2 01 02 08 80", "truncated input in field 1 of NatProbe"},
      {"TruncatedFixed64", "09 01 02 03 04 05 06 07", "truncated"},
      {"TruncatedFixed32", "0D 01 02 03", "truncated"},
      {"TruncatedLength", "0A 80", "truncated"},
      {"DelimitedPastTheEnd", "0A 02 01", "truncated"},
      {"AlternativePastTheEnd", "A2 01 03 08 01", "truncated"},
      {"StringPastItsMessage", "32 02 0A 05 41 41 41 41 41",
       "truncated input in field 1 of Alternative6"},
      {"NestedMessagePastItsMessage", "AA 01 02 12 02 08 01", "truncated"},
      {"UnterminatedGroup", "0B 08 01", "unterminated group"},
      {"GroupPastItsMessage", "A2 01 01 0B 0C", "unterminated group"},
      // Strings must be well-formed UTF-8.
      {"StringFF", "8A 01 03 0A 01 FF", "not well-formed UTF-8 in field 1 of StringBox"},
      {"StringSurrogate", "8A 01 05 0A 03 ED A0 80", "UTF-8"},
      {"StringOverlong", "8A 01 04 0A 02 C0 80", "UTF-8"},
      {"StringAbove10FFFF", "8A 01 06 0A 04 F4 90 80 80", "UTF-8"},
      {"StringFFInNestedBox", "62 05 2A 03 0A 01 FF", "UTF-8 in field 1 of StringBox"},
      {"RepeatedStringFF", "BA 01 03 12 01 FF", "UTF-8 in field 2 of Alternative23"},
      {"Alternative19ChoiceStringFF", "9A 01 03 22 01 FF", "UTF-8 in field 4 of Alternative19"},
      {"Alternative19ChoiceSurrogate", "9A 01 05 22 03 ED A0 80", "UTF-8"},
      {"Alternative19ChoiceOverlong", "9A 01 04 22 02 C0 80", "UTF-8"},
      {"Alternative19ChoiceAbove10FFFF", "9A 01 06 22 04 F4 90 80 80", "UTF-8"},
      // Nesting deeper than 100 levels below the packet.
      {"PacketLevel101Groups", nested_groups(101), "nested deeper than 100 levels"},
      {"MemberHolding100Groups", member_with_groups(100), "nested deeper than 100 levels"},
      {"Packet100000Groups", nested_groups(100000), "nested deeper than 100 levels"},
  };
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusalTest, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& test) { return test.param.name; });

TEST(RendezvousPacketTest, NestingUpToTheLimitDecodes) {
  // Packet-level groups count from 1; the member is level 1, so its groups from 2.
  EXPECT_TRUE(decode_rendezvous_packet(hex_bytes(nested_groups(100))).has_value());
  // The 99 groups occupy levels 2 to 100, so this is the deepest nesting a member can hold.
  const auto member = decode_rendezvous_packet(hex_bytes(member_with_groups(99)));
  ASSERT_TRUE(member.has_value()) << member.error().message;
  // Groups are skipped and not stored, so what remains is a NatProbe with nothing set.
  EXPECT_EQ(*member, RendezvousPacket::of(NatProbe{}));
}

TEST(RendezvousPacketTest, EmptyAndNonUtf8BytesFieldsDecode) {
  // The same bytes that fail in a string field are taken by a bytes field.
  const RendezvousPacket p = decode_hex("9A 01 06 2A 04 F4 90 80 80");
  const auto* alt = p.get_if<Alternative19>();
  ASSERT_NE(alt, nullptr);
  // Index 2 of the variant is the Bytes form, so field 5 was decoded as bytes and not as a string.
  ASSERT_EQ(alt->choice.index(), 2u);
  EXPECT_EQ(to_hex(std::get<2>(alt->choice).span()), "F4 90 80 80");
  EXPECT_EQ(decode_hex("C2 01 03 0A 01 FF").get_if<Alternative24>()->f1, hex_bytes("FF"));
}

// ---- Encoder refusals ----

struct EncodeRefusalCase {
  std::string name;
  // May hold values that decoding would never produce, since the unknown list can be filled
  // freely.
  RendezvousPacket packet;
  std::string error;
};

std::ostream& operator<<(std::ostream& out, const EncodeRefusalCase& c) { return out << c.name; }

class EncodeRefusalTest : public ::testing::TestWithParam<EncodeRefusalCase> {};

TEST_P(EncodeRefusalTest, FailsAndWritesNothing) {
  auto encoded = encode_rendezvous_packet(GetParam().packet);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_THAT(encoded.error().message, HasSubstr(GetParam().error));
}

// The encoder checks values itself instead of relying on packets having come from the decoder.
// These cases cover text at different depths and the number, value and wire type of unrecognised
// fields.
std::vector<EncodeRefusalCase> encode_refusal_cases() {
  RendezvousPacket bad_number;
  bad_number.unknown.push_back(varint_field(0, 1));
  RendezvousPacket big_number;
  // This is 2^29 = 536870912, one past the largest field number. Shifted left by three for the
  // tag, it would no longer fit in 32 bits.
  big_number.unknown.push_back(varint_field(0x20000000, 1));
  RendezvousPacket bad_fixed32;
  // The value member is 64 bits wide, so it can hold 2^32, one more than a fixed32 can carry.
  // Writing it would silently cut it to 0.
  bad_fixed32.unknown.push_back({3, WireType::kFixed32, 0x100000000, {}});
  RendezvousPacket bad_wire_type;
  // Wire type 3 opens a group. Groups are dropped on decoding, and an unknown field has no form
  // for one.
  bad_wire_type.unknown.push_back({3, static_cast<WireType>(3), 0, {}});
  return {
      {"IllFormedString", RendezvousPacket::of(HttpRelayRequest{.method = "P\xFF"}),
       "field 1 of HttpRelayRequest is not well-formed UTF-8"},
      {"IllFormedNestedString",
       RendezvousPacket::of(HttpRelayResponse{.headers = {{.value = "\xED\xA0\x80"}}}),
       "field 2 of HttpRelayHeader is not well-formed UTF-8"},
      {"IllFormedChoiceString",
       RendezvousPacket::of(Alternative19{.choice = std::string("\xC0\x80")}),
       "field 4 of Alternative19"},
      {"IllFormedRepeatedString",
       RendezvousPacket::of(NatProbeReply{.server_list = ServerListUpdate{.servers = {"\xFF"}}}),
       "field 2 of ServerListUpdate"},
      {"UnrecognisedFieldNumber0", bad_number, "field number 0"},
      {"UnrecognisedFieldNumberOver29Bits", big_number, "field number 536870912"},
      {"UnrecognisedFixed32Over32Bits", bad_fixed32, "over 32 bits"},
      {"UnrecognisedGroup", bad_wire_type, "unknown wire type"},
  };
}

INSTANTIATE_TEST_SUITE_P(Packets, EncodeRefusalTest, ::testing::ValuesIn(encode_refusal_cases()),
                         [](const auto& test) { return test.param.name; });

TEST(RendezvousPacketTest, MessageOver4GiBFailsBeforeAllocating) {
  // 4097 entries share one 1 MiB buffer, so the message passes 4 GiB without the memory.
  const Bytes mib = Bytes::copy_of(std::vector<std::uint8_t>(1 << 20, 0x5A));
  KeyAgreement agreement;
  // 4096 entries of 2^20 bytes are already 2^32 bytes, so 4097 pass the limit whatever the tags
  // and lengths add.
  agreement.keys.assign(4097, mib);
  auto encoded = encode_rendezvous_packet(RendezvousPacket::of(std::move(agreement)));
  ASSERT_FALSE(encoded.has_value());
  EXPECT_THAT(encoded.error().message, HasSubstr("KeyAgreement is larger than 4 GiB"));
}

// ---- SignedKeyParams on its own ----

TEST(SignedKeyParamsTest, EncodesAndDecodes) {
  const SignedKeyParams params{.key = hex_bytes(kKey32), .version = 1};
  auto encoded = encode_signed_key_params(params);
  ASSERT_TRUE(encoded.has_value());
  // The record stands alone, with no packet tag or length around it: 0A 20 and the key, then 10 01
  // for the version.
  EXPECT_EQ(to_hex(*encoded), to_hex(from_hex("0A 20 " + kKey32 + " 10 01")));
  auto decoded = decode_signed_key_params(Bytes::copy_of(*encoded));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, params);
  // Unknown fields and groups are skipped by their wire type; missing fields stay at defaults.
  auto skipped = decode_signed_key_params(hex_bytes("18 05 0B 08 01 0C 25 01 02 03 04"));
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message;
  EXPECT_TRUE(skipped->key.empty());
  EXPECT_EQ(skipped->version, 0u);
  // The two are field 3 as a varint (18 05) and field 4 as a fixed32 (25 and four bytes). The
  // group 0B 08 01 0C between them is not kept.
  EXPECT_EQ(skipped->unknown.size(), 2u);
}

TEST(SignedKeyParamsTest, RefusesMalformedRecords) {
  // In order: a version over 32 bits, a version longer than five bytes, field number 0, invalid
  // wire type 7, an end-group tag with no group, and a key that claims 33 bytes where one follows.
  for (const char* hex :
       {"10 80 80 80 80 10", "10 80 80 80 80 80 00", "00", "0F", "0C", "0A 21 00"}) {
    EXPECT_FALSE(decode_signed_key_params(hex_bytes(hex)).has_value()) << hex;
  }
  // A group on its own is at level 1.
  EXPECT_TRUE(decode_signed_key_params(hex_bytes(nested_groups(100))).has_value());
  // One group more than the line above, which puts the innermost at level 101.
  EXPECT_FALSE(decode_signed_key_params(hex_bytes(nested_groups(101))).has_value());
}

}  // namespace
}  // namespace trov_common::rendezvous
