/*
 * Drives the peer connection event handlers through a fake peer and checks what they leave behind
 * in the readiness watch, the channel slot, the link's flags, the candidate queue, the session map
 * and the log. Session wires a link to the handlers, and its helpers fire one event on the shared
 * runtime and block until it is done. Opening a channel starts work that is not awaited, so those
 * checks poll with wait_until. A Session does not enter itself in the process-wide map; tests that
 * need entries add them, and the fixture empties the map afterwards.
 */
#include "libs/trov_common/src/webrtc/peer_events.h"

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/lifecycle.h"
#include "tests/libs/trov_common/webrtc/link_test_util.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on_runtime;

// A link whose handlers are registered as a set-up registers them, over fake parts.
struct Session {
  std::shared_ptr<FakePeerConnection> peer = std::make_shared<FakePeerConnection>();
  std::shared_ptr<FakeDataChannel> placeholder = std::make_shared<FakeDataChannel>("");
  // Optional so that a test can drop the link while the peer and its registered handlers live on.
  std::optional<WebRtcLink> link;

  explicit Session(bool answer_role = true) {
    auto [ready_tx, ready_rx] = make_watch(ChannelState::pending());
    auto [candidates_tx, candidates_rx] = make_queue<std::string>();
    // Both flags are passed as null here, yet the handlers and tests below read them through the
    // link, so make_webrtc_link has to supply them.
    link = make_webrtc_link({.session_fingerprint = "sha-256 AA",
                             .peer = peer,
                             .channel = placeholder,
                             .ready_rx = std::move(ready_rx),
                             .local_candidates = std::move(candidates_rx),
                             .shared_text = "webrtc://",
                             .disconnected = nullptr,
                             .ever_connected = nullptr,
                             .timeout_ms = 0,
                             .relay_only = false});
    // The sender is moved, not copied, so the handler is its sole owner and the queue closes as
    // soon as the handler lets go of it.
    peer->on_ice_candidate(make_local_candidate_handler(std::move(candidates_tx)));
    // Only the answering side takes channels from its peer. The accepted flag starts false and is
    // shared by the handler's calls, which is how a later channel can tell that an earlier one was
    // taken.
    if (answer_role) {
      peer->on_data_channel(make_remote_channel_handler(
          {.ready_tx = ready_tx,
           .channel_slot = link->channel_slot,
           .channel_accepted = std::make_shared<std::atomic<bool>>(false)}));
    }
    peer->on_peer_connection_state_change(
        make_peer_state_handler({.channel_slot = link->channel_slot,
                                 .ready_tx = ready_tx,
                                 .peer = peer,
                                 .disconnected = link->disconnected,
                                 .ever_connected = link->ever_connected}));
  }

  void state(PeerConnectionState s) { run_on_runtime(peer->emit_state(s)); }
  void remote(const std::shared_ptr<FakeDataChannel>& channel) {
    run_on_runtime(peer->emit_remote_channel(channel));
  }
  void candidate(std::optional<IceCandidate> k) { run_on_runtime(peer->emit_candidate(k)); }
  std::shared_ptr<DataChannel> slot() {
    // The coroutine reads this through the lambda object, not through its own frame. That
    // temporary lives until the end of the full expression, which includes the blocking wait.
    return run_on_runtime([this]() -> asio::awaitable<std::shared_ptr<DataChannel>> {
      auto slot = co_await link->channel_slot->lock();
      co_return *slot;
    }());
  }
  // Drains the queue without waiting, so a second call returns just what has arrived since the
  // first.
  std::vector<std::string> candidates() {
    std::vector<std::string> out;
    auto queue = link->local_candidates->try_lock();
    while (auto text = (*queue)->try_recv()) out.push_back(*text);
    return out;
  }
};

bool wait_until(const std::function<bool()>& done) {
  // Up to 500 rounds of 10 ms, about 5 seconds; the last check after the loop catches a change
  // made during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// GoogleTest is written ::testing throughout, because plain testing finds the helper namespace
// inside trov_common::webrtc first. The capture member is built before SetUp and destroyed after
// TearDown, so it sees the log of the whole test.
class PeerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetWebRtcIoRuntimeForTesting(); }
  void TearDown() override {
    run_on_runtime([]() -> asio::awaitable<bool> {
      auto sessions = co_await webrtc_sessions().lock();
      sessions->clear();
      co_return true;
    }());
  }
  log::CaptureForTesting capture;
};

// A lost connection may come back, so Disconnected sets its flag but neither ends the session nor
// touches readiness. Connected clears that flag and sets ever_connected, which then stays true
// through the second Disconnected.
TEST_F(PeerEventsTest, DisconnectedThenConnectedLeavesFlagsCurrent) {
  Session s;
  s.state(PeerConnectionState::Connecting);
  EXPECT_FALSE(s.link->ever_connected->load());
  s.state(PeerConnectionState::Disconnected);
  EXPECT_TRUE(s.link->disconnected->load());
  s.state(PeerConnectionState::Connected);
  EXPECT_FALSE(s.link->disconnected->load());
  EXPECT_TRUE(s.link->ever_connected->load());
  s.state(PeerConnectionState::Disconnected);
  EXPECT_TRUE(s.link->ever_connected->load());
  EXPECT_EQ(s.link->ready_rx.borrow(), ChannelState::pending());
  EXPECT_EQ(capture.count("WebRTC session peer connection state: disconnected"), 2u);
  EXPECT_EQ(capture.count("WebRTC session peer connection state: connected"), 1u);
  EXPECT_EQ(capture.count("WebRTC session stream closed"), 0u);
}

class PeerEndTest : public PeerEventsTest,
                    public ::testing::WithParamInterface<PeerConnectionState> {};

TEST_P(PeerEndTest, EndingStateWakesSendCutsCandidatesAndEmptiesTheMap) {
  const std::string word(peer_connection_state_text(GetParam()));
  Session s;
  // Has the same session_fingerprint as s but another peer. Its map entry has to survive the end
  // of s, so a removal that compared the fingerprint fields of the links would fail here.
  Session other;
  run_on_runtime([&]() -> asio::awaitable<bool> {
    auto sessions = co_await webrtc_sessions().lock();
    // One link under two keys: both entries have to go when its peer ends, not just the first one
    // found.
    sessions->emplace("answer:sha-256 AA", *s.link);
    sessions->emplace("offer:sha-256 AA", *s.link);
    sessions->emplace("answer:sha-256 BB", *other.link);
    co_return true;
  }());

  // A send waiting for readiness, on its own executor.
  WebRtcLink sender = *s.link;
  // Both the link copy and the payload are named locals that outlive send.get(), so the coroutine
  // has valid data however it takes its arguments.
  const std::vector<std::uint8_t> payload{1};
  auto send =
      asio::co_spawn(*webrtc_io_runtime(), webrtc_link_send(sender, payload), asio::use_future);
  // Gives the send time to reach its wait. The zero-length wait_for below then confirms that it is
  // still pending, so the later wake-up can be put down to the state event.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(send.wait_for(0s), std::future_status::timeout);

  s.state(GetParam());
  ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
  Status sent = send.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "WebRTC connection closed: " + word);
  EXPECT_EQ(s.link->ready_rx.borrow(), ChannelState::closed(word));
  // No remote channel has replaced the placeholder, so that is what the slot still holds and what
  // gets closed.
  EXPECT_EQ(s.placeholder->close_count(), 1u);

  std::vector<std::string> lines;
  for (const auto& entry : capture.entries()) {
    if (entry.target == "trov_common::webrtc") lines.push_back(entry.message);
  }
  const std::vector<std::string> expected{
      "WebRTC session peer connection state: " + word, "WebRTC session closing due to " + word,
      "WebRTC session stream closed", "WebRTC session removed key: answer:sha-256 AA",
      "WebRTC session removed key: offer:sha-256 AA"};
  auto sorted = lines;
  // The first three lines have a fixed order: state, reason, stream closed. Only the two removal
  // lines after them depend on the map, and sorted they read answer before offer.
  std::sort(sorted.begin() + 3, sorted.end());  // map order is not insertion order
  EXPECT_EQ(sorted, expected);
  for (const auto& entry : capture.entries()) {
    if (entry.target == "trov_common::webrtc") {
      EXPECT_NE(entry.file.find("src/webrtc/"), std::string::npos) << entry.file;
    }
  }

  run_on_runtime([&]() -> asio::awaitable<bool> {
    auto sessions = co_await webrtc_sessions().lock();
    EXPECT_EQ(sessions->size(), 1u);
    EXPECT_TRUE(sessions->contains("answer:sha-256 BB"));
    co_return true;
  }());

  // The candidate handler now ignores candidates and has dropped its sending end.
  s.candidate(IceCandidate{"1 1 udp 1 127.0.0.1 9 typ host"});
  EXPECT_TRUE(s.candidates().empty());
  EXPECT_TRUE((*s.link->local_candidates->try_lock())->closed());
}

INSTANTIATE_TEST_SUITE_P(FailedOrClosed, PeerEndTest,
                         ::testing::Values(PeerConnectionState::Failed,
                                           PeerConnectionState::Closed));

// Calls on_peer_state directly with an expired weak pointer, as when the peer is destroyed before
// its last event is handled. The stream is still reported closed, but without a peer to look for,
// the entry in the map is left alone; TearDown removes it.
TEST_F(PeerEventsTest, EndOfAGonePeerStopsBeforeTheMap) {
  std::optional<Session> s(std::in_place);
  PeerStateContext context{.channel_slot = s->link->channel_slot,
                           .ready_tx = make_watch(ChannelState::pending()).first,
                           .peer = std::weak_ptr<PeerConnection>(),
                           .disconnected = s->link->disconnected,
                           .ever_connected = s->link->ever_connected};
  run_on_runtime([&]() -> asio::awaitable<bool> {
    auto sessions = co_await webrtc_sessions().lock();
    sessions->emplace("answer:sha-256 AA", *s->link);
    co_return true;
  }());
  run_on_runtime(on_peer_state(context, PeerConnectionState::Failed));
  EXPECT_EQ(capture.count("WebRTC session stream closed"), 1u);
  EXPECT_FALSE(capture.contains("removed key"));
}

// A channel is acceptable when it is ordered and both limits are absent. Each case below breaks
// exactly one of these conditions.
struct RefusedCase {
  const char* name;
  bool ordered;
  std::optional<std::uint16_t> lifetime;
  std::optional<std::uint16_t> retransmits;
};

class RefusedChannelTest : public PeerEventsTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

// A refused channel is not closed straight away but once it opens, so the close count goes from 0
// to 1 across open(). Meanwhile the placeholder keeps the slot and readiness stays pending.
TEST_P(RefusedChannelTest, IsClosedWhenItOpensAndSetsNoReadiness) {
  const RefusedCase& c = GetParam();
  Session s;
  auto channel = std::make_shared<FakeDataChannel>("lossy", c.ordered, c.lifetime, c.retransmits);
  s.remote(channel);
  EXPECT_EQ(capture.count("Rejecting WebRTC data channel lossy: not ordered and fully reliable"),
            1u);
  EXPECT_EQ(channel->close_count(), 0u);
  channel->open();
  ASSERT_TRUE(wait_until([&] { return channel->close_count() == 1; }));
  EXPECT_EQ(s.slot(), s.placeholder);
  EXPECT_EQ(s.link->ready_rx.borrow(), ChannelState::pending());

  // A good channel after it is still the first accepted one.
  auto good = std::make_shared<FakeDataChannel>("good");
  s.remote(good);
  EXPECT_EQ(capture.count("Remote data channel good ready"), 1u);
  EXPECT_EQ(s.slot(), good);
  good->open();
  ASSERT_TRUE(wait_until([&] { return s.link->ready_rx.borrow() == ChannelState::open(); }));
}

// The last case has a retransmit limit of 0, which is still a limit. The handler has to test
// whether the value is present, not whether it is nonzero.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedChannelTest,
                         ::testing::Values(RefusedCase{"Unordered", false, std::nullopt,
                                                       std::nullopt},
                                           RefusedCase{"PacketLifetime", true, 100, std::nullopt},
                                           RefusedCase{"RetransmitLimit", true, std::nullopt, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Acceptance goes by order of arrival, not by which channel is open. The second one is already
// open, yet it is closed and readiness stays pending until the first opens.
TEST_F(PeerEventsTest, SecondReliableChannelIsRefusedAndTheFirstStays) {
  Session s;
  auto first = std::make_shared<FakeDataChannel>("one");
  auto second = std::make_shared<FakeDataChannel>("two");
  second->open();  // already open: its handler runs at once
  s.remote(first);
  s.remote(second);
  EXPECT_EQ(capture.count("Ignoring extra WebRTC data channel two"), 1u);
  ASSERT_TRUE(wait_until([&] { return second->close_count() == 1; }));
  EXPECT_EQ(s.slot(), first);
  EXPECT_EQ(first->close_count(), 0u);
  EXPECT_EQ(s.link->ready_rx.borrow(), ChannelState::pending());
  first->open();
  ASSERT_TRUE(wait_until([&] { return s.link->ready_rx.borrow() == ChannelState::open(); }));
}

TEST_F(PeerEventsTest, BootstrapOpenLogsAndOpens) {
  auto [tx, rx] = make_watch(ChannelState::pending());
  run_on_runtime([&]() -> asio::awaitable<bool> {
    co_await on_bootstrap_open(tx);
    co_return true;
  }());
  EXPECT_EQ(rx.borrow(), ChannelState::open());
  EXPECT_EQ(capture.count("Local data channel bootstrap open."), 1u);
}

// A channel whose close fails, for the refused-channel close.
class FailingCloseChannel : public FakeDataChannel {
 public:
  FailingCloseChannel() : FakeDataChannel("x", false) {}
  asio::awaitable<Status> close() override { co_return fail("closing is broken"); }
};

// The close error ends as one debug line and does not reach the caller, since the channel was
// unwanted anyway.
TEST_F(PeerEventsTest, FailedCloseOfARefusedChannelIsLoggedAtDebug) {
  run_on_runtime([]() -> asio::awaitable<bool> {
    co_await close_rejected_channel(std::make_shared<FailingCloseChannel>());
    co_return true;
  }());
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "failed to close rejected data channel: closing is broken");
  EXPECT_EQ(entries[0].level, log::Level::Debug);
}

TEST_F(PeerEventsTest, CandidatesAreForwardedAsW3cJsonUntilGatheringEnds) {
  Session s;
  s.candidate(IceCandidate{"842163049 1 udp 1677729535 127.0.0.1 50000 typ srflx raddr 0.0.0.0"});
  s.candidate(IceCandidate{"1 1 udp 2 \"q\" 9 typ host"});
  // An empty candidate marks the end of gathering, and the handler drops its sender. The fourth
  // candidate is therefore lost, leaving two strings and a closed queue.
  s.candidate(std::nullopt);
  s.candidate(IceCandidate{"2 1 udp 2 127.0.0.2 9 typ host"});
  EXPECT_EQ(
      s.candidates(),
      (std::vector<std::string>{
          R"({"candidate":"candidate:842163049 1 udp 1677729535 127.0.0.1 50000 typ srflx raddr 0.0.0.0","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})",
          R"({"candidate":"candidate:1 1 udp 2 \"q\" 9 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"}));
  EXPECT_TRUE((*s.link->local_candidates->try_lock())->closed());
}

TEST_F(PeerEventsTest, BadCandidatesAreDroppedWithAWarning) {
  Session s;
  // An empty candidate fails before any JSON is built, while the byte 0xff, which never occurs in
  // valid UTF-8, fails later, at serialization. Each costs one warning and puts nothing in the
  // queue.
  s.candidate(IceCandidate{""});
  s.candidate(IceCandidate{"1 1 udp 2 \xff 9 typ host"});
  EXPECT_TRUE(s.candidates().empty());
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "failed to convert local ICE candidate to JSON: empty candidate");
  EXPECT_EQ(entries[0].level, log::Level::Warn);
  EXPECT_EQ(entries[1].message,
            "failed to serialize local ICE candidate: candidate is not valid UTF-8");
  EXPECT_EQ(entries[1].level, log::Level::Warn);
}

TEST_F(PeerEventsTest, CandidateAfterTheLinkWasDroppedIsDiscardedSilently) {
  Session s;
  // Drops the receiving end held by the link while the handler keeps its sender. A send without a
  // receiver is normal at shutdown, so it must not log.
  s.link.reset();
  s.candidate(IceCandidate{"1 1 udp 2 127.0.0.1 9 typ host"});
  EXPECT_TRUE(capture.entries().empty());
}

struct AddressCase {
  std::vector<std::uint8_t> address;
  bool admitted;
};

class IceAddressFilterTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(IceAddressFilterTest, AdmitsAllButIpv6LinkLocal) {
  EXPECT_EQ(ice_address_filter(GetParam().address), GetParam().admitted);
}

// Builds a 16-byte address of the form b0b1::1, with zeros between the second byte and the last.
std::vector<std::uint8_t> v6(std::uint8_t b0, std::uint8_t b1) {
  std::vector<std::uint8_t> a(16, 0);
  a[0] = b0;
  a[1] = b1;
  a[15] = 1;
  return a;
}

// The refused range is fe80::/10: first byte 0xfe and top two bits of the second equal to 10. So
// 0x80 and 0xbf are refused, while 0xc0 has top bits 11 and passes. The last case starts with the
// same two bytes but is 4 long, so the length has to be checked before the prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, IceAddressFilterTest,
    ::testing::Values(AddressCase{v6(0xfe, 0x80), false},  // fe80::1
                      AddressCase{v6(0xfe, 0xbf), false},  // febf::1
                      AddressCase{v6(0xfe, 0xc0), true},   // fec0::1
                      AddressCase{v6(0xfd, 0x80), true},   // fd80::1
                      AddressCase{v6(0x20, 0x01), true},   // 2001::1
                      AddressCase{{169, 254, 1, 1}, true}, AddressCase{{127, 0, 0, 1}, true},
                      AddressCase{{0xfe, 0x80, 0, 1}, true}));  // IPv4 254.128.0.1

}  // namespace
}  // namespace trov_common::webrtc
