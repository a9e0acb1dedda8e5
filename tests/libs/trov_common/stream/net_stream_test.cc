/*
 * Drives a NetStream over its TCP, WebSocket and WebRTC links and checks that keys, frame
 * counters, read limits and closing behave as promised on each. The echo tests send sealed packets
 * to a peer that returns the same bytes, so one cipher both seals and opens them. The rendezvous
 * tests talk to a separate Python peer that derives its own keys and answers, which checks the
 * wire format from outside. The WebRTC tests swap the dialer for one that returns a fake link, and
 * watch its key flag and its closes. Streams are opened through connect_endpoint, where the form
 * of the endpoint string selects the link.
 */
#include "libs/trov_common/src/stream/net_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/socket_client/connect_endpoint.h"
#include "libs/trov_common/src/webrtc/dial.h"
#include "tests/libs/trov_common/config/config_test_env.h"
#include "tests/libs/trov_common/proxy/test_listeners.h"
#include "tests/libs/trov_common/webrtc/link_test_util.h"
#include "tests/peers/rendezvous_peer/rendezvous_peer.h"
#include "tests/peers/ws_peer/ws_peer.h"

namespace trov_common::stream {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using rendezvous::RendezvousPacket;

// Bytes climb in steps of 3 from start: 0x40, 0x43, 0x46 and so on, wrapping at 256. The first
// byte equals start, which lets a test recognise an installed key by its byte 0.
Bytes pattern(std::uint8_t start, std::size_t n = 32) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i * 3);
  return out;
}

// Dereferenced without a check because pattern yields 32 bytes by default, the length from_bytes
// accepts.
tcp::SessionKey key_of(std::uint8_t start) { return *tcp::SessionKey::from_bytes(pattern(start)); }

// The version decides what installing a key does in these tests: 0 uses the key as it is, 1
// derives one key per direction, and 2 is refused. The third value, 5, has to match the "--kex"
// argument given to the rendezvous peer.
tcp::KeyExchangeTranscript transcript(std::uint32_t version) {
  return {pattern(0x40), pattern(0x90), 5, version};
}

RendezvousPacket probe(std::int32_t serial) {
  return RendezvousPacket::of(rendezvous::NatProbe{serial, {}});
}

// Flattens the layers of a read into one comparable string. An empty outer value means that no
// frame came, and an inner error means that the read failed. Otherwise the bytes are decoded and
// the serial or port is shown, so probe 7 reads as "probe 7".
std::string outcome(const tcp::NextFrame& next) {
  if (!next) return "absent";
  if (!*next) return "error: " + next->error().text();
  auto packet = rendezvous::decode_rendezvous_packet((**next).span());
  if (!packet) return "undecodable frame";
  if (const auto* p = packet->get_if<rendezvous::NatProbe>()) {
    return "probe " + std::to_string(p->serial);
  }
  if (const auto* r = packet->get_if<rendezvous::NatProbeReply>()) {
    return "reply " + std::to_string(r->port);
  }
  return "other packet";
}

// Returns a pointer into the stream's own link, null when no key is installed or the link is of
// another kind. Fetch it again after installing a key and do not keep it beyond the stream's life.
const tcp::FrameCipher* cipher_of(NetStream& stream) {
  if (auto* t = std::get_if<tcp::TcpLink>(&stream.link()))
    return t->cipher() ? &*t->cipher() : nullptr;
  if (auto* w = std::get_if<websocket::WebSocketLink>(&stream.link())) {
    return w->cipher() ? &*w->cipher() : nullptr;
  }
  return nullptr;
}

// Gives "sent/received", so one sealed packet and its echo read as "1/1".
std::string counters(NetStream& stream) {
  const tcp::FrameCipher* c = cipher_of(stream);
  if (!c) return "unkeyed";
  return std::to_string(c->send_seq()) + "/" + std::to_string(c->recv_seq());
}

// Runs `body` with a stream to an echo peer of the transport (the python WebSocket peer, or a
// TCP listener that echoes bytes), so a sealed frame comes back sealed with the same number.
enum class Transport { Tcp, WebSocket };

class EchoStreamTest : public config::testing::ConfigStoreTest,
                       public ::testing::WithParamInterface<Transport> {
 protected:
  // The body is awaited while the stream is still a local of the outer coroutine, so it may use
  // the reference freely but must not keep it. A failed connect is reported here and the body is
  // skipped.
  template <class Body>
  void with_stream(Body body) {
    std::string endpoint;
    if (GetParam() == Transport::Tcp) {
      endpoint = "127.0.0.1:" + std::to_string(tcp_echo_.port());
    } else {
      // Started just for the WebSocket rows and kept in a member, so the peer outlives the
      // connection made below.
      ws_echo_ = std::make_unique<trov_test::WsPeer>();
      // A failure here leaves with_stream but not the calling test, which goes on after the call.
      ASSERT_TRUE(ws_echo_->ok()) << "the WebSocket peer did not start";
      endpoint = ws_echo_->url();
    }
    trov_test::run_on_loop([&]() -> asio::awaitable<void> {
      auto stream = co_await socket_client::connect_endpoint(endpoint, 3000);
      EXPECT_TRUE(stream) << stream.error().text();
      if (stream) co_await body(*stream);
    });
  }

  trov_test::EchoServer tcp_echo_;
  std::unique_ptr<trov_test::WsPeer> ws_echo_;
  std::uint16_t local_port_ = 0;
};

TEST_P(EchoStreamTest, Version0InstalledTwiceRestartsBothCounters) {
  with_stream([](NetStream& s) -> asio::awaitable<void> {
    // Version 0 uses a single key in both directions, which is what lets the stream open its own
    // echoed frames. With the two keys of version 1 the echo would not open.
    EXPECT_TRUE(install_session_key(s, key_of(1), true, transcript(0)));
    EXPECT_TRUE(co_await send_packet(s, probe(1)));
    EXPECT_EQ(outcome(co_await next_packet(s)), "probe 1");
    EXPECT_EQ(counters(s), "1/1");
    EXPECT_TRUE(install_session_key(s, key_of(2), true, transcript(0)));
    // Both counters have to restart together. If sending began again at 1 while receiving went on
    // to 2, the echo of the next packet would not open. If neither restarted it still would, so
    // the counters are compared directly.
    EXPECT_EQ(counters(s), "0/0");
    EXPECT_EQ(cipher_of(s)->send_key().bytes()[0], 2);
    EXPECT_TRUE(co_await send_packet(s, probe(2)));
    EXPECT_EQ(outcome(co_await next_packet(s)), "probe 2");
  });
}

TEST_P(EchoStreamTest, FailedInstallsKeepTheOldCipher) {
  with_stream([](NetStream& s) -> asio::awaitable<void> {
    EXPECT_TRUE(install_session_key(s, key_of(1), true, transcript(0)));
    EXPECT_TRUE(co_await send_packet(s, probe(1)));
    EXPECT_EQ(outcome(co_await next_packet(s)), "probe 1");
    auto v2 = install_session_key(s, key_of(2), true, transcript(2));
    EXPECT_EQ(v2 ? "ok" : v2.error().text(), "unsupported key exchange version 2");
    tcp::KeyExchangeTranscript short_key = transcript(1);
    // Leaves a public key of 31 bytes, which the version 1 derivation refuses.
    short_key.responder_public_key.pop_back();
    auto bad = install_session_key(s, key_of(3), true, short_key);
    EXPECT_EQ(bad ? "ok" : bad.error().text(), std::string(tcp::kWrongKeyLength));
    EXPECT_EQ(counters(s), "1/1");
    EXPECT_EQ(cipher_of(s)->send_key().bytes()[0], 1);
    // Frame number 2 under the first key still makes the round trip, so the refused installs
    // touched neither the key nor the counters.
    EXPECT_TRUE(co_await send_packet(s, probe(2)));
    EXPECT_EQ(outcome(co_await next_packet(s)), "probe 2");
  });
}

TEST_P(EchoStreamTest, PassedLimitLosesNothing) {
  with_stream([](NetStream& s) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // Nothing has been sent, so the echo peer has nothing to return and the whole limit passes.
    // The bound below is 95 ms to allow for timer rounding.
    EXPECT_EQ(outcome(co_await next_within(s, 100)), "absent");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    // The abandoned read is still waiting when the echo arrives.
    EXPECT_TRUE(co_await send_packet(s, probe(7)));
    // This call has to receive whatever the earlier, timed-out read takes in. Were that read's
    // result dropped, probe 7 would be lost and this would end as "absent".
    EXPECT_EQ(outcome(co_await next_within(s, 3000)), "probe 7");
    EXPECT_TRUE(co_await send_packet(s, probe(8)));
    EXPECT_EQ(outcome(co_await next_packet(s)), "probe 8");
  });
}

TEST_P(EchoStreamTest, LimitZeroReturnsAFrameAlreadyThere) {
  with_stream([](NetStream& s) -> asio::awaitable<void> {
    // With no frame waiting, a limit of 0 gives "absent" at once.
    EXPECT_EQ(outcome(co_await next_within(s, 0)), "absent");
    EXPECT_TRUE(co_await send_packet(s, probe(1)));
    // Two packets are sent but one is read next, so the second echo is left for the read with
    // limit 0.
    EXPECT_TRUE(co_await send_packet(s, probe(2)));
    EXPECT_EQ(outcome(co_await next_packet(s)), "probe 1");
    // Let the second echo land before asking with no time to wait.
    co_await lib::sleep_seconds(0.2f);
    EXPECT_EQ(outcome(co_await next_within(s, 0)), "probe 2");
  });
}

TEST_P(EchoStreamTest, LocalAddressIsTheTcpConnectionsOwn) {
  with_stream([this](NetStream& s) -> asio::awaitable<void> {
    const auto local = local_addr(s);
    EXPECT_TRUE(local.address().is_loopback());
    EXPECT_NE(local.port(), 0);
    // Kept in the fixture because the comparison with the server's list happens after the loop has
    // ended.
    local_port_ = local.port();
    co_return;
  });
  if (GetParam() == Transport::Tcp) {
    // The list must hold exactly this port, which also shows that the stream opened a single
    // connection. It is polled since the server records peers on its own schedule.
    EXPECT_TRUE(trov_test::eventually(
        [&] { return tcp_echo_.peer_ports() == std::vector<std::uint16_t>{local_port_}; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, EchoStreamTest,
                         ::testing::Values(Transport::Tcp, Transport::WebSocket),
                         [](const auto& row) {
                           return row.param == Transport::Tcp ? "Tcp" : "WebSocket";
                         });

// The rendezvous stand-in shares no code with ours: a fault common to both sides cannot hide.
class RendezvousPeerStreamTest : public ::testing::TestWithParam<Transport> {};

// Both ends start from the same session key and transcript, and the peer gets its share on the
// command line. If the two sides disagreed on the label, the key order or the "5", their derived
// keys would differ and no reply would arrive.
TEST_P(RendezvousPeerStreamTest, Version1ExchangeAsInitiator) {
  const tcp::KeyExchangeTranscript t = transcript(1);
  const auto label = tcp::key_derivation_label();
  std::vector<std::string> args{
      "--key",          trov_test::to_hex(pattern(0x21)),
      "--version",      "1",
      "--label",        trov_test::to_hex(Bytes(label.begin(), label.end())),
      "--initiator-pk", trov_test::to_hex(t.initiator_public_key),
      "--responder-pk", trov_test::to_hex(t.responder_public_key),
      "--kex",          "5"};
  const bool ws = GetParam() == Transport::WebSocket;
  if (ws) args.push_back("--websocket");
  trov_test::RendezvousPeer peer(args);
  // Port 0 means that the peer never reported a listening port, so there is nothing to connect to.
  ASSERT_NE(peer.port(), 0) << "the Python peer did not start";
  const std::string endpoint =
      (ws ? "ws://127.0.0.1:" : "127.0.0.1:") + std::to_string(peer.port()) + (ws ? "/ws/id" : "");
  trov_test::run_on_loop([&]() -> asio::awaitable<void> {
    auto stream = co_await socket_client::connect_endpoint(endpoint, 3000);
    EXPECT_TRUE(stream) << stream.error().text();
    if (!stream) co_return;
    EXPECT_TRUE(install_session_key(*stream, key_of(0x21), true, t));
    // The second round matters: it uses frame number 2 in each direction, so it fails if either
    // side does not advance its counter. The peer puts the probe's serial in the port field of its
    // reply.
    for (const std::int32_t serial : {21116, 7}) {
      EXPECT_TRUE(co_await send_packet(*stream, probe(serial)));
      EXPECT_EQ(outcome(co_await next_within(*stream, 5000)), "reply " + std::to_string(serial));
    }
  });
  // The peer opened what we sealed: the probe's plain encoding.
  const auto plain = rendezvous::encode_rendezvous_packet(probe(21116));
  ASSERT_TRUE(plain);
  // The serial 21116 was sent first, so the first "frame " line the peer printed must carry that
  // packet in hex.
  EXPECT_EQ(peer.next_line_starting("frame "), trov_test::to_hex(*plain));
}

INSTANTIATE_TEST_SUITE_P(Links, RendezvousPeerStreamTest,
                         ::testing::Values(Transport::Tcp, Transport::WebSocket),
                         [](const auto& row) {
                           return row.param == Transport::Tcp ? "Tcp" : "WebSocket";
                         });

// WebRTC: a fake peer connection behind the test dialer.
class WebRtcStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::SetWebRtcDialerForTesting(
        [this](std::string endpoint, std::uint64_t timeout_ms,
               bool relay_only) -> asio::awaitable<Result<webrtc::WebRtcLink>> {
          dialled_ = endpoint + " " + std::to_string(timeout_ms) + (relay_only ? " relay" : "");
          // Hands out a copy and keeps the original. The copies share the keyed flag, which is how
          // a test sees through fake_ what was done to the stream's link.
          co_return *fake_.link;
        });
  }
  // The installed lambda captures this, so it must be removed before the fixture is destroyed.
  void TearDown() override { webrtc::SetWebRtcDialerForTesting({}); }

  // Dialled on a loop of its own, which has ended when the stream is used.
  std::optional<NetStream> open() {
    return trov_test::run_on_loop([&]() -> asio::awaitable<std::optional<NetStream>> {
      auto stream = co_await socket_client::connect_endpoint("webrtc://", 1500);
      if (!stream) co_return std::nullopt;
      co_return std::move(*stream);
    });
  }

  webrtc::testing::FakeLink fake_;
  std::string dialled_;
};

// The refused installs come first, while the flag is still false, so the flag read at the end can
// have been set by version 0 alone. Version 1 has an error of its own here, unlike the unknown
// version 2.
TEST_F(WebRtcStreamTest, KeysOnlyMarkTheLinkAndVersion1IsRefused) {
  std::optional<NetStream> opened = open();
  ASSERT_TRUE(opened);
  NetStream& stream = *opened;
  EXPECT_EQ(dialled_, "webrtc:// 1500");
  ASSERT_TRUE(std::holds_alternative<webrtc::WebRtcLink>(stream.link()));
  EXPECT_FALSE(fake_.link->keyed->load());
  auto v1 = install_session_key(stream, key_of(1), true, transcript(1));
  EXPECT_EQ(v1 ? "ok" : v1.error().text(), "key exchange version 1 does not apply to WebRTC");
  auto v2 = install_session_key(stream, key_of(1), true, transcript(2));
  EXPECT_EQ(v2 ? "ok" : v2.error().text(), "unsupported key exchange version 2");
  EXPECT_FALSE(fake_.link->keyed->load());
  EXPECT_TRUE(install_session_key(stream, key_of(1), true, transcript(0)));
  EXPECT_TRUE(fake_.link->keyed->load(std::memory_order_acquire));
}

TEST_F(WebRtcStreamTest, DropReturnsWhileTheCloseIsHeldAndClosesOnTheRuntime) {
  // Closes are blocked before the stream is dropped. If the destructor waited for the close to
  // end, the test would hang at the end of the block below and never reach release_closes.
  fake_.peer->hold_closes();
  {
    std::optional<NetStream> stream = open();
    ASSERT_TRUE(stream);
    fake_.link.reset();  // the stream's link is now the only one besides the fake's peer
  }
  EXPECT_TRUE(trov_test::eventually([&] { return fake_.peer->closes_started() == 1; }));
  // One close has started and none has ended, although the destructor has already returned.
  EXPECT_EQ(fake_.peer->closes_ended(), 0u);
  fake_.peer->release_closes();
  ASSERT_TRUE(fake_.peer->wait_for_closes(1, std::chrono::seconds(5)));
  // The name shows that the close ran once, on the WebRTC thread and not on the thread that
  // dropped the stream.
  EXPECT_EQ(fake_.peer->close_threads(), std::vector<std::string>{"webrtc-io"});
}

}  // namespace
}  // namespace trov_common::stream
