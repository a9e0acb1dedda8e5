/*
 * Builds STUN datagrams byte by byte and checks the request encoder and the response parser
 * against them. Attributes are assembled first, each padded to four bytes, and then a 20-byte
 * header is put in front; further helpers join attribute lists or overwrite the length field to
 * get unusual and broken datagrams. Each table row pairs one datagram with the address text or the
 * error text that the parser must give for it.
 */
#include "src/common/stun/stun_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvend_remote::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Goes into each message unless a row passes another id, and is also the id the parser is told to
// expect. The mask in xor_v6 repeats these twelve bytes, so the two must be changed together.
const StunTransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// High byte first, as STUN fields are in network order: 0x8022 becomes 80 22. The casts drop
// anything above 16 bits.
void put16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes attribute(unsigned type, const Bytes& value) {
  Bytes out;
  put16(out, type);
  // The length field counts the value without its padding, so it has to come from value and not
  // from the padded result. A 13-byte value is announced as 13 but takes 4 + 16 bytes.
  put16(out, static_cast<unsigned>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

// The length written here covers the attributes only. The 20 header bytes before them (type 2,
// length 2, cookie 4, id 12) are not counted.
Bytes message(unsigned type, const Bytes& attributes, std::uint32_t cookie = 0x2112A442,
              const StunTransactionId& id = kId) {
  Bytes out;
  put16(out, type);
  put16(out, static_cast<unsigned>(attributes.size()));
  // Shifts of 24, 16, 8 and 0 put the most significant byte first, so the default cookie is sent
  // as 21 12 a4 42.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(cookie >> s));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

// XOR-MAPPED-ADDRESS of 192.0.2.1:32853 (RFC 5769 2.2's values) and of
// [2001:db8:1234:5678:11:2233:4455:6677]:32853 under kId.
Bytes xor_v4() { return attribute(0x0020, {0, 1, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}); }
Bytes xor_v6() {
  const Bytes plain = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                       0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // An IPv6 address is masked with 16 bytes, the cookie followed by the transaction id. The first
  // byte, for instance, is 0x20 ^ 0x21 = 0x01.
  const Bytes mask = {0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // A reserved byte, family 2 for IPv6, then the port masked with the upper half of the cookie:
  // 32853 is 0x8055, and 0x8055 ^ 0x2112 = 0xa147.
  Bytes value = {0, 2, 0xa1, 0x47};
  for (std::size_t i = 0; i < 16; ++i) value.push_back(plain[i] ^ mask[i]);
  return attribute(0x0020, value);
}
// Type 0x0001 carries port and address unmasked: 0x1092 is 4242.
Bytes mapped_v6() {
  return attribute(0x0001,
                   {0, 2, 0x10, 0x92, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
}

TEST(StunRequestTest, BindingRequestCarriesTheIdAndOurSoftwareName) {
  Bytes expected = message(0x0001, attribute(0x8022, Bytes{'C', 'o', 'r', 'v', 'e', 'n', 'd', 'R',
                                                           'e', 'm', 'o', 't', 'e'}));
  EXPECT_EQ(stun_binding_request(kId), expected);
  // Header, attribute header, and the 13 letters of the name with three bytes of padding.
  EXPECT_EQ(expected.size(), 20u + 4u + 16u);
}

// A set address makes the row a success case, and error is then not looked at.
struct ResponseCase {
  const char* name;
  Bytes datagram;
  std::optional<std::string> address;  // "[v6]:port" / "v4:port" on success
  std::string error;                   // else
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class StunResponseTest : public ::testing::TestWithParam<ResponseCase> {};

std::string text(const boost::asio::ip::udp::endpoint& e) {
  return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                             : e.address().to_string() + ":" + std::to_string(e.port());
}

TEST_P(StunResponseTest, GivesTheMappedAddressOrTheFault) {
  const ResponseCase& c = GetParam();
  const auto result = parse_stun_binding_response(c.datagram, kId);
  if (c.address) {
    // Has to be an ASSERT: the next line dereferences the result, which holds no endpoint after a
    // failure.
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(text(*result), *c.address);
  } else {
    ASSERT_FALSE(result) << text(*result);
    EXPECT_EQ(result.error().text(), c.error);
  }
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Changes bytes 2 and 3 only, so the announced length can disagree with the real size. The message
// must have at least four bytes.
Bytes with_length(Bytes m, unsigned length) {
  m[2] = static_cast<std::uint8_t>(length >> 8);
  m[3] = static_cast<std::uint8_t>(length);
  return m;
}

// In XorWinsOverPlain the plain address comes first, so taking the first address found would fail.
// TruncatedAttribute announces 0x14 = 20 value bytes but has 8. LengthBeyondDatagram claims 16
// where 12 follow the header, while LengthNotWords is true to its size, 2, but no multiple of
// four. ErrorResponse gives 4 * 100 + 0 = 400, and the newline ending its reason is absent from
// the expected text.
INSTANTIATE_TEST_SUITE_P(
    Responses, StunResponseTest,
    ::testing::Values(
        ResponseCase{"XorIpv4", message(0x0101, xor_v4()), "192.0.2.1:32853", ""},
        ResponseCase{"XorIpv6", message(0x0101, xor_v6()),
                     "[2001:db8:1234:5678:11:2233:4455:6677]:32853", ""},
        ResponseCase{"PlainMappedOnly", message(0x0101, mapped_v6()), "[2001:db8::7]:4242", ""},
        ResponseCase{"XorWinsOverPlain", message(0x0101, cat(mapped_v6(), xor_v4())),
                     "192.0.2.1:32853", ""},
        ResponseCase{"UnknownAttributesSkipped",
                     message(0x0101, cat(attribute(0x8028, {1, 2, 3}), xor_v4())),
                     "192.0.2.1:32853", ""},
        ResponseCase{"ErrorResponse",
                     message(0x0111, attribute(0x0009, {0, 0, 4, 0, 'B', 'a', 'd', '\n'})),
                     std::nullopt, "STUN error response 400 Bad"},
        ResponseCase{"ErrorWithoutCode", message(0x0111, {}), std::nullopt, "STUN error response"},
        ResponseCase{"OtherCookie", message(0x0101, xor_v4(), 0x01020304), std::nullopt,
                     "STUN magic cookie mismatch"},
        ResponseCase{"OtherId", message(0x0101, xor_v4(), 0x2112A442, StunTransactionId{}),
                     std::nullopt, "STUN transaction id mismatch"},
        ResponseCase{"Request", message(0x0001, xor_v4()), std::nullopt,
                     "unexpected STUN message type 0x0001"},
        ResponseCase{"TruncatedAttribute",
                     message(0x0101, Bytes{0x00, 0x20, 0x00, 0x14, 0, 1, 0, 1, 1, 2, 3, 4}),
                     std::nullopt, "truncated STUN attribute"},
        ResponseCase{"LengthBeyondDatagram", with_length(message(0x0101, xor_v4()), 16),
                     std::nullopt, "malformed STUN message"},
        ResponseCase{"LengthNotWords", with_length(message(0x0101, {1, 2}), 2), std::nullopt,
                     "malformed STUN message"},
        ResponseCase{"ShortHeader", Bytes(19, 0), std::nullopt, "STUN response too short"},
        ResponseCase{"WrongAddressLength", message(0x0101, attribute(0x0020, {0, 1, 0, 1, 1})),
                     std::nullopt, "malformed STUN address attribute"},
        ResponseCase{"NoAddress", message(0x0101, attribute(0x8022, {'x'})), std::nullopt,
                     "STUN response without a mapped address"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvend_remote::common
