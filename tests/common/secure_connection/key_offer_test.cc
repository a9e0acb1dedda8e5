/*
 * Checks the pieces of the key exchange that need no connection: the label bytes, the parser of
 * the labelled key parameters, the sealing of a session key and the first look at a server's
 * frame. The parser is driven by a table of raw records, each a label followed by tagged fields.
 * The sealing test plays the server with a key pair of its own and opens what the client made.
 */
#include "src/common/secure_connection/key_offer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"
#include "src/common/signing_labels/signing_labels.h"

namespace corvend_remote::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(SigningLabelsTest, MatchTheBytesTheServersUse) {
  EXPECT_EQ(kSignedKeyParamsLabel, std::string_view("trov-kex-v1"));
  // The explicit length of 13 keeps the zero byte at the end in the comparison. Without it the
  // view would stop after the 12 visible characters.
  EXPECT_EQ(kSwitchGrantSignLabel, std::string_view("trov-switch1\0", 13));
  EXPECT_EQ(kSwitchVerifierLabel, std::string_view("trov-switch-verifier-1"));
}

// An unset input stands for a record that was not sent at all, and an unset expected for one that
// must be refused. An empty key with version 0 is a successful parse, not a refusal.
struct ParamsCase {
  const char* name;
  std::optional<Bytes> input;
  std::optional<std::pair<Bytes, std::uint32_t>> expected;
  friend void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }
};

// Sized up front: GCC 12 misreads the growing insert here as an out-of-bounds copy (-O2).
Bytes labelled(const Bytes& rest) {
  const Bytes label = text_bytes(kSignedKeyParamsLabel);
  Bytes out(label.size() + rest.size());
  std::copy(label.begin(), label.end(), out.begin());
  std::copy(rest.begin(), rest.end(), out.begin() + static_cast<std::ptrdiff_t>(label.size()));
  return out;
}

class ParseSignedKeyParamsTest : public testing::TestWithParam<ParamsCase> {};

TEST_P(ParseSignedKeyParamsTest, ReadsTheLabelledRecord) {
  const ParamsCase& c = GetParam();
  // The span only views the bytes held by the test parameter, which outlives the call.
  std::optional<std::span<const std::uint8_t>> input;
  if (c.input) input = std::span<const std::uint8_t>(*c.input);
  const auto parsed = parse_signed_key_params(input);
  ASSERT_EQ(parsed.has_value(), c.expected.has_value());
  if (parsed) {
    EXPECT_EQ(parsed->key, c.expected->first);
    EXPECT_EQ(parsed->version, c.expected->second);
  }
}

// Tag 0x0a is field 1 with a length, the key; 0x10 is field 2 as a varint, the version. TenBytes
// is one byte short of the 11-byte label. TruncatedKey announces five bytes and has one. A varint
// holds seven bits per byte, so four times 0xff and then 0x0f give 28 + 4 set bits, 0xffffffff,
// while a last byte of 0x10 sets bit 32 and is too large.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSignedKeyParamsTest,
    testing::Values(
        ParamsCase{"Absent", std::nullopt, std::nullopt},
        ParamsCase{"TenBytes", text_bytes("trov-kex-v"), std::nullopt},
        ParamsCase{"LabelOnly", labelled({}), std::pair(Bytes{}, 0u)},
        ParamsCase{"OtherLabel", text_bytes("trov-kex-v2\x0a\x01\x07"), std::nullopt},
        ParamsCase{"KeyAndVersion", labelled({0x0a, 0x02, 0xaa, 0xbb, 0x10, 0x07}),
                   std::pair(Bytes{0xaa, 0xbb}, 7u)},
        ParamsCase{"UnknownFieldSkipped", labelled({0x18, 0x05, 0x10, 0x01}),
                   std::pair(Bytes{}, 1u)},
        ParamsCase{"FieldNumberZero", labelled({0x00, 0x01}), std::nullopt},
        ParamsCase{"InvalidWireType", labelled({0x0f}), std::nullopt},
        ParamsCase{"TruncatedKey", labelled({0x0a, 0x05, 0x01}), std::nullopt},
        // A version past 32 bits fails the record instead of being cut down.
        ParamsCase{"VersionOver32Bits", labelled({0x10, 0x80, 0x80, 0x80, 0x80, 0x10}),
                   std::nullopt},
        ParamsCase{"VersionMax32Bits", labelled({0x10, 0xff, 0xff, 0xff, 0xff, 0x0f}),
                   std::pair(Bytes{}, 0xffffffffu)}),
    [](const testing::TestParamInfo<ParamsCase>& row) { return std::string(row.param.name); });

TEST(SessionKeyOfferTest, SealsAFreshKeyThatOnlyTheServerOpens) {
  // Returns 1 when the library is already initialised, so only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  PublicKey server_pk;
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> server_sk;
  crypto_box_keypair(server_pk.data(), server_sk.data());

  auto first = make_session_key_offer(server_pk);
  auto second = make_session_key_offer(server_pk);
  ASSERT_TRUE(first && second);
  // Two offers to the same server must share neither the box key nor the session key.
  EXPECT_NE(first->client_box_key, second->client_box_key);
  EXPECT_NE(Bytes(first->session_key.bytes().begin(), first->session_key.bytes().end()),
            Bytes(second->session_key.bytes().begin(), second->session_key.bytes().end()));

  std::array<std::uint8_t, 32> opened{};
  // Opening needs the nonce used for sealing, which is all zero. Each offer brings a new client
  // box key, so the same key and nonce do not meet twice.
  const std::array<std::uint8_t, crypto_box_NONCEBYTES> zero_nonce{};
  // The client's public key and the server's secret key give the same shared key as the opposite
  // pair did when sealing. The output is 16 bytes shorter than the sealed input, which has to fit
  // the 32 bytes of opened.
  ASSERT_EQ(crypto_box_open_easy(opened.data(), first->sealed_key.data(), first->sealed_key.size(),
                                 zero_nonce.data(), first->client_box_key.data(), server_sk.data()),
            0);
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), first->session_key.bytes().begin()));
}

TEST(CheckKeyOfferTest, AnythingButAKeyOfferLeavesTheConnectionPlain) {
  const PublicKey key{};
  // Default construction gives a successful read that holds no frame, the form of a stream that
  // has ended.
  const trov_common::tcp::NextFrame ended;
  const trov_common::tcp::NextFrame failed{tl::unexpected(trov_common::Error("reset"))};
  const trov_common::tcp::NextFrame garbage{
      trov_common::bytes_codec::Bytes::copy_of(Bytes{0xff, 0xff})};
  for (const auto* frame : {&ended, &failed, &garbage}) {
    const auto checked = check_key_offer(*frame, key, 0);
    // The result has two levels: success with an empty value means that no offer was found, while
    // an error would refuse the connection. Even a read error must land in the first group here.
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->has_value());
  }
}

}  // namespace
}  // namespace corvend_remote::common
