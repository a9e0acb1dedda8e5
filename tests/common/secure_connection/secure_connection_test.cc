/*
 * Runs the client side of the key exchange against a scripted rendezvous server on loopback. A
 * row's settings become the server's command line; the client then connects, negotiates and,
 * unless that failed, sends one probe over the same stream. The client's outcome and the probe's
 * answer are compared with the row, and the lines the server reports show what really crossed the
 * wire. Further tests cover which server key is chosen and which key texts are refused before the
 * exchange.
 */
#include "src/common/secure_connection/secure_connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/socket_client/connect_endpoint.h"
#include "src/common/secure_connection/key_offer.h"
#include "tests/libs/trov_common/config/config_test_env.h"
#include "tests/libs/trov_common/proxy/test_listeners.h"
#include "tests/peers/rendezvous_peer/kex_server.h"
#include "tests/peers/rendezvous_peer/rendezvous_peer.h"

namespace corvend_remote::common {
namespace {

namespace asio = boost::asio;
namespace rendezvous = trov_common::rendezvous;
using Bytes = std::vector<std::uint8_t>;

// The mode, kex and signed_params members shape the server's offer, while min_version is the
// lowest version the client accepts. The form of expected also selects which group of checks runs
// after the exchange.
struct OfferCase {
  const char* name;
  const char* mode;
  int kex;
  bool signed_params;
  std::uint32_t min_version;
  // "secured vN", "not secured" or the error text.
  std::string expected;
  // Last and with a default, so that rows for IPv4 can leave it out.
  bool ipv6 = false;
  friend void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }
};

// The outcome carries no version number, so a row's "v1" is checked against the server's own
// report instead.
std::string describe(const trov_common::Result<SecureOutcome>& r) {
  if (!r) return r.error().text();
  return *r == SecureOutcome::kSecured ? "secured" : "not secured";
}

// One NatProbe out and its reply back: frames in both directions, sealed or plain as the
// connection is.
asio::awaitable<std::string> probe_round_trip(trov_common::stream::NetStream& net) {
  const auto sent = co_await trov_common::stream::send_packet(
      net, rendezvous::RendezvousPacket::of(rendezvous::NatProbe{4242, {}}));
  if (!sent) co_return "send failed: " + sent.error().text();
  const trov_common::tcp::NextFrame next = co_await trov_common::stream::next_within(net, 5000);
  // A failed read and an ended stream both count as no reply, and both must be ruled out before
  // the frame is dereferenced.
  if (!next || !*next) co_return std::string("no reply");
  auto packet = rendezvous::decode_rendezvous_packet((**next).span());
  if (!packet) co_return std::string("undecodable reply");
  const auto* reply = packet->get_if<rendezvous::NatProbeReply>();
  co_return reply ? "reply " + std::to_string(reply->port) : std::string("other reply");
}

// The fixture already derives from a test class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class SecureConnectionTest : public trov_common::config::testing::ConfigStoreTest,
                             public testing::WithParamInterface<OfferCase> {};

TEST_P(SecureConnectionTest, OfferAgainstTheTestServer) {
  const OfferCase& c = GetParam();
  std::vector<std::string> args{"--sign-seed", trov_test::to_hex(trov_test::kex_server_seed()),  "--kex",
                                std::to_string(c.kex), "--offer",          c.mode,
                                "--kdf-label",         trov_test::kdf_label_hex()};
  if (c.signed_params) args.push_back("--signed-params");
  if (c.ipv6) args.push_back("--ipv6");
  trov_test::RendezvousPeer peer(args);
  ASSERT_NE(peer.port(), 0) << "the Python rendezvous server did not start";
  const std::string endpoint =
      (c.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(peer.port());

  // Results are carried out of the coroutine in these strings and checked afterwards, since the
  // ASSERT macros use a plain return, which a coroutine does not allow.
  std::string outcome;
  std::string round_trip;
  trov_test::run_on_loop([&]() -> asio::awaitable<void> {
    auto net = co_await trov_common::socket_client::connect_endpoint(endpoint, 3000);
    if (!net) {
      outcome = "connect failed: " + net.error().text();
      co_return;
    }
    const auto secured =
        co_await secure_rendezvous_connection(*net, trov_test::kex_server_public_key_base64(), c.min_version, false);
    outcome = describe(secured);
    // Tests only that there was no error, so the probe is also sent on a connection that stayed
    // plain.
    if (secured) round_trip = co_await probe_round_trip(*net);
  });

  // Matches "secured v0" and "secured v1" but not "not secured", which begins differently.
  const bool secured = c.expected.starts_with("secured");
  EXPECT_EQ(outcome, secured ? "secured" : c.expected);
  if (secured) {
    // Cuts the nine characters of "secured v", so that "secured v1" is compared as "1".
    EXPECT_EQ(peer.next_line_starting("reply-version "), c.expected.substr(std::string("secured v").size()));
    EXPECT_EQ(round_trip, "reply 4242");
    // The probe reached the server sealed and opened under the keys it derived itself.
    const auto plain = rendezvous::encode_rendezvous_packet(
        rendezvous::RendezvousPacket::of(rendezvous::NatProbe{4242, {}}));
    ASSERT_TRUE(plain);
    std::optional<std::string> wire;
    std::optional<std::string> frame;
    wire = peer.next_line_starting("wire ");
    frame = peer.next_line_starting("frame ");
    ASSERT_TRUE(wire && frame);
    EXPECT_EQ(*frame, trov_test::to_hex(*plain));
    // Skips two hex digits, one byte, at the start of the wire text. A byte present only on the
    // wire would make the two texts differ even for a probe sent in clear, and the check would
    // prove nothing.
    EXPECT_NE(wire->substr(2), *frame) << "the probe went out in clear";
  } else if (c.expected == "not secured") {
    // The first packet is lost and the connection goes on in plain frames.
    EXPECT_EQ(round_trip, c.mode == std::string("close") ? "no reply" : "reply 4242");
  } else {
    // A refused offer sends nothing: the server sees the end of the stream and no frame.
    std::vector<std::string> lines;
    // Collects everything up to the end of the stream, so that a late frame is caught too. The
    // loop also stops when no line comes, which is why the last line is then compared with "eof".
    while (auto line = peer.next_line()) {
      lines.push_back(*line);
      if (*line == "eof") break;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "eof");
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("wire ")) << line;
  }
}

// Params that are signed by another key or carry another label count as missing, while readable
// params that disagree with the offer are a mismatch. ParamsOfLabelOnly belongs to the second
// kind: a bare label parses as an empty key with version 0, and the empty key is not the one
// offered. A refusal for a version below the minimum needs a row that sets min_version to 1, since
// 0 accepts each version.
INSTANTIATE_TEST_SUITE_P(
    Offers, SecureConnectionTest,
    testing::Values(
        OfferCase{"Version0", "good", 0, false, 0, "secured v0"},
        OfferCase{"Version0WithParams", "good", 0, true, 0, "secured v0"},
        // Field 2 of 7 settles version 1: the reply says 1, the transcript keeps 7.
        OfferCase{"Field2Seven", "good", 7, true, 0, "secured v1"},
        OfferCase{"Field2SevenUnsignedMinimum1", "good", 7, false, 1, "secured v1"},
        OfferCase{"TopBitSetWithParams", "top-bit", 0, true, 0, "secured v0"},
        OfferCase{"OverIpv6", "good", 1, true, 1, "secured v1", true},
        OfferCase{"Version0BelowMinimum1", "good", 0, false, 1,
                  std::string(kVersionBelowMinimum)},
        OfferCase{"OtherPacketFirst", "other-packet", 0, false, 0, "not secured"},
        OfferCase{"UndecodableFirst", "undecodable", 0, false, 0, "not secured"},
        OfferCase{"ClosedFirst", "close", 0, false, 0, "not secured"},
        OfferCase{"NoKeys", "no-keys", 0, false, 0, std::string(kInvalidKeyExchangeMessage)},
        OfferCase{"TwoKeys", "two-keys", 0, false, 0, std::string(kInvalidKeyExchangeMessage)},
        OfferCase{"KeySignedByAnother", "bad-signature", 0, false, 0,
                  std::string(kSignatureMismatch)},
        OfferCase{"ShortBoxKey", "short-key", 0, false, 0, std::string(kWrongTheirPublicLength)},
        OfferCase{"TopBitWithoutParams", "top-bit-no-params", 0, false, 0,
                  std::string(kMissingSignedParams)},
        OfferCase{"ParamsSignedByAnother", "params-bad-signature", 0, false, 0,
                  std::string(kMissingSignedParams)},
        OfferCase{"ParamsWithOtherLabel", "params-bad-label", 0, false, 0,
                  std::string(kMissingSignedParams)},
        OfferCase{"ParamsForOtherKey", "params-wrong-key", 1, false, 0,
                  std::string(kSignedParamsMismatch)},
        OfferCase{"ParamsForOtherVersion", "params-wrong-version", 1, false, 0,
                  std::string(kSignedParamsMismatch)},
        OfferCase{"ParamsOfLabelOnly", "params-label-only", 0, false, 0,
                  std::string(kSignedParamsMismatch)}),
    [](const testing::TestParamInfo<OfferCase>& row) { return std::string(row.param.name); });

class ServerKeyTest : public trov_common::config::testing::ConfigStoreTest {};

TEST_F(ServerKeyTest, RefusesAKeyTextThatIsNotA32ByteKeyBeforeReading) {
  // The loop below connects to this one server once for each key text, four times in all.
  trov_test::RendezvousPeer peer({"--sign-seed", trov_test::to_hex(trov_test::kex_server_seed()), "--multi"});
  ASSERT_NE(peer.port(), 0);
  // The texts are one with characters outside base64, one that decodes to three bytes, one of 33
  // bytes, and the right key cut from 44 to 43 characters, which loses its padding sign.
  for (const std::string& key : {std::string("not base64!"), std::string("AAAA"),
                                trov_common::config::base64_encode(Bytes(33, 1)),
                                trov_test::kex_server_public_key_base64().substr(0, 43)}) {
    const std::string outcome = trov_test::run_on_loop([&]() -> asio::awaitable<std::string> {
      auto net = co_await trov_common::socket_client::connect_endpoint(
          "127.0.0.1:" + std::to_string(peer.port()), 3000);
      if (!net) co_return "connect failed";
      co_return describe(co_await secure_rendezvous_connection(*net, key, 0, false));
    });
    EXPECT_EQ(outcome, kInvalidServerKey) << key;
  }
}

TEST_F(ServerKeyTest, EmptyKeyOptionMeansTheBuiltInKeySoACustomServerIsRefused) {
  // Created before the first call, so that the check for "Connection secured" at the end covers
  // the whole test.
  trov_common::log::CaptureForTesting capture;
  EXPECT_EQ(trov_test::run_on_loop([]() -> asio::awaitable<std::string> {
              co_return co_await rendezvous_server_key(true);
            }),
            trov_common::config::builtin_server_key());
  // From here on the stored key must replace the built-in one, whichever way the key is asked for.
  trov_common::config::store_option("key", trov_test::kex_server_public_key_base64());
  EXPECT_EQ(trov_test::run_on_loop([]() -> asio::awaitable<std::string> {
              co_return co_await rendezvous_server_key(true);
            }),
            trov_test::kex_server_public_key_base64());
  // Without a main IPC channel to ask, the service's own options answer.
  EXPECT_EQ(trov_test::run_on_loop([]() -> asio::awaitable<std::string> {
              co_return co_await rendezvous_server_key(false);
            }),
            trov_test::kex_server_public_key_base64());
  // An empty value has to act like no value. Were it returned as it is, the exchange below would
  // end in kInvalidServerKey and not in a signature mismatch.
  trov_common::config::store_option("key", "");

  trov_test::RendezvousPeer peer({"--sign-seed", trov_test::to_hex(trov_test::kex_server_seed())});
  ASSERT_NE(peer.port(), 0);
  const std::string outcome = trov_test::run_on_loop([&]() -> asio::awaitable<std::string> {
    auto net = co_await trov_common::socket_client::connect_endpoint(
        "127.0.0.1:" + std::to_string(peer.port()), 3000);
    if (!net) co_return "connect failed";
    co_return describe(co_await secure_rendezvous_connection(
        *net, co_await rendezvous_server_key(true), 0, true));
  });
  // The server signs with the test seed while the client checks with the built-in key, so the
  // offer is refused and not accepted as a plain connection.
  EXPECT_EQ(outcome, kSignatureMismatch);
  EXPECT_FALSE(capture.contains("Connection secured"));
}

}  // namespace
}  // namespace corvend_remote::common
