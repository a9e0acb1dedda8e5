// The framed link against a rendezvous server stand-in written apart from this code (Python,
// PyNaCl, its own framing), over loopback TCP.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"
#include "libs/trov_common/src/tcp/bind_reusable_socket.h"
#include "libs/trov_common/src/tcp/key_derivation.h"
#include "libs/trov_common/src/tcp/tcp_link.h"
#include "tests/libs/trov_common/tcp/link_test_util.h"
#include "tests/peers/rendezvous_peer/rendezvous_peer.h"

namespace trov_common::tcp {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using testing::EndCase;
using testing::outcome;
using testing::run_task;
using trov_test::from_hex;
using trov_test::RendezvousPeer;
using trov_test::to_hex;

// Byte i is start + 3 * i, wrapped to 8 bits: pattern(0x21) runs 21, 24, 27 and so on up to 7e.
// Different starts give distinguishable keys, so swapped arguments would change the result.
Bytes pattern(std::uint8_t start, std::size_t n = 32) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i * 3);
  return out;
}

SessionKey session_key() { return *SessionKey::from_bytes(pattern(0x21)); }

// The last two values are the 5 and the 1 that the Python side gets as its own arguments in
// peer_args and in the derive call. Changing one here without the other makes the two sides derive
// different keys.
KeyExchangeTranscript transcript() { return {pattern(0x40), pattern(0x90), 5, 1}; }

Bytes label() {
  return Bytes(key_derivation_label().begin(), key_derivation_label().end());
}

// A task result must be default-constructible, hence the pointer.
asio::awaitable<Result<std::unique_ptr<TcpLink>>> connect_link(std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free local port; the real one is known only after binding.
  Result<asio::ip::tcp::socket> socket =
      bind_reusable_socket(executor, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  if (!socket) co_return tl::unexpected(socket.error());
  // as_tuple delivers the error code as a value, so a refused connection becomes a failed Result
  // instead of an exception thrown through run_task.
  auto [ec] = co_await socket->async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(io_error(ec));
  socket->set_option(asio::ip::tcp::no_delay(true));
  // Read before the return statement moves the socket into the stream, after which it can no
  // longer be asked for its endpoint.
  const asio::ip::tcp::endpoint local = socket->local_endpoint();
  co_return std::make_unique<TcpLink>(std::make_unique<TcpSocketStream>(std::move(*socket)), local);
}

TEST(PeerCrypto, FirstSealEqualsPyNaCl) {
  FrameCipher cipher = FrameCipher::single_key(session_key());
  const Bytes plain = pattern(7, 45);
  // The "1" is the frame number. A fresh cipher stands at 0 and counts up before sealing, so its
  // first frame carries number 1.
  const std::optional<std::string> python =
      RendezvousPeer::run_tool({"seal", to_hex(pattern(0x21)), "1", to_hex(plain)});
  ASSERT_TRUE(python);
  EXPECT_EQ(to_hex(cipher.seal(plain)), *python);
}

TEST(PeerCrypto, DirectionKeysEqualPythonsKeyedBlake2b) {
  const KeyExchangeTranscript t = transcript();
  // Each direction has its own key from the same secret, so both are compared; mixing up the two
  // enum values would show here as a mismatch.
  for (const Direction d : {Direction::InitiatorToResponder, Direction::ResponderToInitiator}) {
    auto derived = derive_direction_key(session_key(), d, t);
    ASSERT_TRUE(derived);
    const std::optional<std::string> python = RendezvousPeer::run_tool(
        {"derive", to_hex(pattern(0x21)), to_hex(label()),
         std::to_string(static_cast<int>(d)), "5", "1", to_hex(t.initiator_public_key),
         to_hex(t.responder_public_key)});
    ASSERT_TRUE(python);
    EXPECT_EQ(to_hex(Bytes(derived->bytes().begin(), derived->bytes().end())), *python);
  }
}

enum class Keying { None, Version0, Version1 };

// Builds the peer's command line from the same constants that start() feeds to the link's cipher.
// Version0 needs only the shared key, while Version1 also needs everything that enters the key
// derivation: label, both public keys and the two numbers.
std::vector<std::string> peer_args(Keying keying) {
  const KeyExchangeTranscript t = transcript();
  switch (keying) {
    case Keying::None:
      return {};
    case Keying::Version0:
      return {"--key", to_hex(pattern(0x21)), "--version", "0"};
    case Keying::Version1:
      return {"--key", to_hex(pattern(0x21)), "--version", "1", "--label", to_hex(label()),
              "--initiator-pk", to_hex(t.initiator_public_key), "--responder-pk",
              to_hex(t.responder_public_key), "--kex", "5"};
  }
  return {};
}

class PeerLinkTest : public ::testing::Test {
 protected:
  // Brings up the peer, connects, then installs the cipher that matches the peer's arguments. The
  // cipher has to be in place before the first frame in either direction, because both sides count
  // sealed frames from the start.
  void start(Keying keying) {
    peer_ = std::make_unique<RendezvousPeer>(peer_args(keying));
    ASSERT_NE(peer_->port(), 0) << "the Python peer did not start";
    Result<std::unique_ptr<TcpLink>> link = run_task(io_, connect_link(peer_->port()));
    ASSERT_TRUE(link) << link.error().text();
    link_ = std::move(*link);
    if (keying == Keying::Version0) link_->set_cipher(FrameCipher::single_key(session_key()));
    if (keying == Keying::Version1) {
      // Passing true gives the link the initiator's pair of keys. A test that seals on the peer's
      // behalf passes false to get the mirrored pair.
      auto cipher = derive_directional_keys(session_key(), true, transcript());
      ASSERT_TRUE(cipher);
      link_->set_cipher(std::move(*cipher));
    }
  }
  NextFrame next() { return run_task(io_, tcp_link_next(*link_)); }

  // Members are destroyed in reverse order, so link_ and its socket go before the io_context they
  // run on. Keep io_ declared first.
  asio::io_context io_;
  std::unique_ptr<RendezvousPeer> peer_;
  std::unique_ptr<TcpLink> link_;
};

struct WireCase {
  std::string name;
  Keying keying;
  std::size_t size;
  std::string header_hex;
};

class PeerWireTest : public PeerLinkTest, public ::testing::WithParamInterface<WireCase> {};

// Compares both what crossed the wire and what the peer made of it. The header holds the payload
// length shifted left by two, with the count of extra header bytes in the low bits: 5 gives 0x14,
// a sealed 5 is 21 and gives 0x54, and a sealed 100 is 116, giving 465 = 0x1d1, sent low byte
// first as d1 01.
TEST_P(PeerWireTest, PeerReadsTheFrameAsSent) {
  start(GetParam().keying);
  const Bytes packet = pattern(1, GetParam().size);
  ASSERT_TRUE(run_task(io_, tcp_link_send_frame(*link_, packet)));
  const std::optional<std::string> wire = peer_->next_line_starting("wire ");
  ASSERT_TRUE(wire);
  // Sealing adds a 16-byte tag. Payload bytes count twice below because the peer reports hex,
  // while header_hex is already hex.
  const std::size_t payload = GetParam().size + (GetParam().keying == Keying::None ? 0 : 16);
  EXPECT_EQ(wire->size(), GetParam().header_hex.size() + 2 * payload);
  EXPECT_EQ(wire->substr(0, GetParam().header_hex.size()), GetParam().header_hex);
  EXPECT_EQ(peer_->next_line_starting("frame "), to_hex(packet));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PeerWireTest,
    ::testing::Values(WireCase{"Plain5", Keying::None, 5, "14"},
                      WireCase{"Keyed5", Keying::Version0, 5, "54"},
                      WireCase{"Keyed100", Keying::Version0, 100, "d101"},
                      WireCase{"Directional100", Keying::Version1, 100, "d101"}),
    [](const ::testing::TestParamInfo<WireCase>& p) { return p.param.name; });

class PeerProbeTest : public PeerLinkTest, public ::testing::WithParamInterface<Keying> {};

TEST_P(PeerProbeTest, ProbesAreAnsweredBothWays) {
  start(GetParam());
  // Two rounds on one connection, so in the keyed modes the second probe and reply pass only if
  // both ends advanced their frame counters alike. The peer echoes the serial as the port, which
  // ties each reply to its probe.
  for (const std::int32_t serial : {21116, 7}) {
    const auto probe = rendezvous::RendezvousPacket::of(rendezvous::NatProbe{serial, {}});
    ASSERT_TRUE(run_task(io_, tcp_link_send(*link_, probe)));
    NextFrame reply = next();
    // The outer test rules out the end of the stream, the inner one an error; only then may the
    // frame be taken out with the double dereference below.
    ASSERT_TRUE(reply && *reply) << outcome(reply);
    Result<rendezvous::RendezvousPacket> packet =
        rendezvous::decode_rendezvous_packet(**reply);
    ASSERT_TRUE(packet) << packet.error().text();
    const auto* probe_reply = packet->get_if<rendezvous::NatProbeReply>();
    ASSERT_NE(probe_reply, nullptr);
    EXPECT_EQ(probe_reply->port, serial);
  }
}

INSTANTIATE_TEST_SUITE_P(Keyings, PeerProbeTest,
                         ::testing::Values(Keying::None, Keying::Version0, Keying::Version1));

// The tag is 20 << 3 | 2 = 162, which as a varint is a2 01. Then come the length 02 and 08 01 for
// the serial; the unset second member adds no bytes.
TEST_F(PeerLinkTest, ProbeWireBytesUnkeyed) {
  start(Keying::None);
  const auto probe = rendezvous::RendezvousPacket::of(rendezvous::NatProbe{1, {}});
  ASSERT_TRUE(run_task(io_, tcp_link_send(*link_, probe)));
  // Field 20 holding {serial: 1}: a 5-byte encoding behind the one-byte header 0x14.
  EXPECT_EQ(peer_->next_line_starting("wire "), "14a2010208" "01");
}

class PeerEndOfInputTest : public PeerLinkTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PeerEndOfInputTest, EndsCleanlyOnlyAtAFrameBoundary) {
  start(Keying::None);
  // These bytes go out without framing by the peer, so a chunk may stop inside a header or
  // payload. TCP may join chunks, and the expected outcomes do not depend on where they were
  // split.
  for (const Bytes& chunk : GetParam().chunks) ASSERT_TRUE(peer_->command("raw " + to_hex(chunk)));
  ASSERT_TRUE(peer_->command("close"));
  std::vector<std::string> seen;
  // The lists hold one receive more than the stream has content for, which checks that the end is
  // reported again after an error or a first end.
  for (std::size_t i = 0; i < GetParam().outcomes.size(); ++i) seen.push_back(outcome(next()));
  EXPECT_EQ(seen, GetParam().outcomes);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerEndOfInputTest,
                         ::testing::ValuesIn(testing::end_of_input_cases()),
                         testing::end_case_name);

// The peer seals its packet as number 1. The link can open it only if the bare 00 header before it
// left the receive counter at 0.
TEST_F(PeerLinkTest, KeyedEmptyFramePassesUnopenedAndTakesNoNumber) {
  start(Keying::Version0);
  ASSERT_TRUE(peer_->command("raw 00"));
  ASSERT_TRUE(peer_->command("packet " + to_hex(Bytes{'s', 'e', 'a', 'l', 'e', 'd'})));
  EXPECT_EQ(outcome(next()), "frame: ");
  EXPECT_EQ(outcome(next()), "frame: sealed");
}

// A receive cut off by the timeout must leave the bytes it already took in the link, not lose them
// with the abandoned coroutine; otherwise the next receive would read the middle of a payload as a
// header.
TEST_F(PeerLinkTest, ReceiveAbandonedWithHalfAFrameResumes) {
  start(Keying::Version1);
  FrameCipher peer_side = *derive_directional_keys(session_key(), false, transcript());
  const Bytes sealed = peer_side.seal(Bytes{'w', 'h', 'o', 'l', 'e'});
  // A one-byte header is enough here: 5 bytes plus the tag make 21, and 21 << 2 is 0x54. This form
  // holds only up to 63 bytes.
  Bytes wire{static_cast<std::uint8_t>(sealed.size() << 2)};
  wire.insert(wire.end(), sealed.begin(), sealed.end());
  // Nine of the 22 bytes are the header and 8 sealed bytes, so the receive has already consumed
  // the header when the timeout strikes.
  const Bytes first(wire.begin(), wire.begin() + 9);
  const Bytes rest(wire.begin() + 9, wire.end());
  ASSERT_TRUE(peer_->command("raw " + to_hex(first)));
  auto timed = run_task(io_, lib::with_timeout(200, tcp_link_next(*link_)));
  EXPECT_FALSE(timed) << "nothing whole arrived within the limit";
  ASSERT_TRUE(peer_->command("raw " + to_hex(rest)));
  EXPECT_EQ(outcome(next()), "frame: whole");
}

}  // namespace
}  // namespace trov_common::tcp
