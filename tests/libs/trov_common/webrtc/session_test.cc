/*
 * Runs whole link set-ups against a fake stack, from the endpoint text to a delivered link, and
 * checks the peers built, the session map, the log and the errors. The fixture's setup stops at
 * the handoff guard, and its dial also delivers the link, as a real caller would. The last dial
 * tests go through dial_webrtc_link instead, which finds the stack through the process-wide
 * setting and runs the set-up on the shared runtime. Keys join the role and a fingerprint, so one
 * fingerprint can have an offer and an answer entry.
 */
#include "libs/trov_common/src/webrtc/session.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/dial.h"
#include "libs/trov_common/src/webrtc/endpoint.h"
#include "libs/trov_common/src/webrtc/signalling.h"
#include "tests/libs/trov_common/webrtc/link_test_util.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on_runtime;
using Step = FakePeerConnection::Step;

// The fake stack's own descriptions carry this value too, so the offer and answer keys in these
// tests differ only in their prefix.
constexpr char kFingerprint[] = "sha-256 00:11";

// Makes the endpoint text of a remote offer. An empty fingerprint leaves the attribute out
// altogether, and padding adds one filler attribute of that many characters to make the endpoint
// long.
std::string offer_endpoint(std::string fingerprint = kFingerprint, std::size_t padding = 0) {
  std::string sdp = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  if (!fingerprint.empty()) sdp += "a=fingerprint:" + fingerprint + "\r\n";
  if (padding > 0) sdp += "a=x-pad:" + std::string(padding, 'p') + "\r\n";
  return *encode_webrtc_endpoint({SdpType::Offer, sdp}, false);
}

class SessionTest : public ::testing::Test {
 protected:
  // The options and the stack have to be in place before the first dial, since a set-up reads the
  // ICE servers while it builds the peer.
  void SetUp() override {
    ResetWebRtcIoRuntimeForTesting();
    config::ResetOptionMapsForTesting();
    // Loopback only: without a STUN entry the built-in public servers would be used.
    config::override_options().set("ice-servers", "stun:127.0.0.1:3478");
    SetWebRtcStackForTesting(stack);
  }
  void TearDown() override {
    SetWebRtcStackForTesting(nullptr);
    SetWatchdogDelayForTesting(0s);
    // The map outlives the fixture, so a link left in it could be picked up as a cached peer by
    // the next test that uses the same fingerprint.
    run_on_runtime([]() -> asio::awaitable<bool> {
      auto sessions = co_await webrtc_sessions().lock();
      sessions->clear();
      co_return true;
    }());
    config::ResetOptionMapsForTesting();
  }

  // Returns the guard undelivered, so a test can look at a failed set-up without taking a link.
  // The fixed timeout of 1500 has to show up unchanged in the link's timeout_ms.
  Result<HandoffGuard> setup(std::string endpoint, bool relay_only = false) {
    return run_on_runtime(setup_webrtc_link(stack, std::move(endpoint), 1500, relay_only));
  }
  // A set-up whose link the test takes as the dial would.
  WebRtcLink dial(std::string endpoint, bool relay_only = false) {
    auto guard = setup(std::move(endpoint), relay_only);
    if (!guard) throw std::runtime_error(guard.error().text());
    // Takes the link out of the guard and marks the handoff as delivered, which brings the pending
    // count back to 0. A failure in either stage becomes an exception, so callers can use the link
    // without checking.
    auto link = deliver_handoff(std::move(*guard));
    if (!link) throw std::runtime_error(link.error().text());
    return *link;
  }
  std::vector<std::string> keys() {
    return run_on_runtime([]() -> asio::awaitable<std::vector<std::string>> {
      auto sessions = co_await webrtc_sessions().lock();
      std::vector<std::string> out;
      for (const auto& [key, link] : *sessions) out.push_back(key);
      // Map order is unspecified, so the keys are sorted to allow a comparison with a fixed list.
      std::sort(out.begin(), out.end());
      co_return out;
    }());
  }
  // The lambda captures link by reference; the reference stays valid because run_on_runtime blocks
  // until the coroutine has finished.
  std::shared_ptr<DataChannel> slot(WebRtcLink& link) {
    return run_on_runtime([&]() -> asio::awaitable<std::shared_ptr<DataChannel>> {
      auto held = co_await link.channel_slot->lock();
      co_return *held;
    }());
  }

  std::shared_ptr<FakeWebRtcStack> stack = std::make_shared<FakeWebRtcStack>();
  log::CaptureForTesting capture;
};

// With no remote offer to answer, the set-up makes the bootstrap channel itself and puts it
// straight in the slot. No handler for remote channels is registered, and the fingerprint in the
// key comes from the local offer.
TEST_F(SessionTest, OfferRoleBuildsBootstrapAndRegistersTheOfferKey) {
  WebRtcLink link = dial("webrtc://");
  ASSERT_EQ(stack->peers().size(), 1u);
  auto peer = stack->peers()[0];
  EXPECT_EQ(link.peer, peer);
  ASSERT_EQ(peer->created_channels().size(), 1u);
  EXPECT_EQ(peer->created_channels()[0]->label(), "bootstrap");
  EXPECT_EQ(slot(link), peer->created_channels()[0]);
  EXPECT_FALSE(peer->has_data_channel_handler());
  EXPECT_EQ(link.session_fingerprint, kFingerprint);
  EXPECT_EQ(keys(), std::vector<std::string>{"offer:sha-256 00:11"});
  EXPECT_EQ(link.timeout_ms, 1500u);
  EXPECT_EQ(link.handoff->pending_handoffs.load(), 0u);
  EXPECT_TRUE(link.handoff->delivered.load());

  // shared_text is the local offer, as set.
  auto json = decode_webrtc_endpoint(*link.shared_text);
  ASSERT_TRUE(json);
  auto offer = read_endpoint_description(*json);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(peer->local_description());
  EXPECT_EQ(offer->sdp, peer->local_description()->sdp);
  EXPECT_EQ(offer->type, SdpType::Offer);

  const std::string sdp = peer->local_description()->sdp;
  EXPECT_EQ(
      capture.messages(),
      (std::vector<std::string>{"New webrtc stream (remote endpoint: 9 bytes)",
                                fmt::format("local offer SDP built ({} bytes, endpoint {} bytes)",
                                            sdp.size(), link.shared_text->size()),
                                "Start webrtc with local key: sha-256 00:11"}));

  // The bootstrap channel's opening opens the link.
  peer->created_channels()[0]->open();
  // The open handler runs on the runtime, so readiness is polled for up to 200 rounds of 5 ms,
  // about one second.
  for (int i = 0; i < 200 && link.ready_rx.borrow() != ChannelState::open(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(link.ready_rx.borrow(), ChannelState::open());
  EXPECT_EQ(capture.count("Local data channel bootstrap open."), 1u);
}

TEST_F(SessionTest, SettingsCarryTheBindingLimitOnlyForANonEmptyEndpoint) {
  dial("");
  dial(offer_endpoint(), true);
  dial("webrtc://");
  auto settings = stack->settings();
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].ice_max_binding_requests, std::nullopt);
  EXPECT_EQ(settings[1].ice_max_binding_requests, std::optional<std::uint16_t>(74));
  EXPECT_EQ(settings[2].ice_max_binding_requests, std::optional<std::uint16_t>(74));
  EXPECT_EQ(settings[0].ice_transport_policy, IceTransportPolicy::All);
  EXPECT_EQ(settings[1].ice_transport_policy, IceTransportPolicy::Relay);
  for (const auto& s : settings) {
    EXPECT_FALSE(s.multicast_dns);
    EXPECT_TRUE(s.detach_data_channels);
    EXPECT_EQ(s.ice_disconnected_timeout, 5s);
    EXPECT_EQ(s.ice_failed_timeout, 300s);
    EXPECT_EQ(s.ice_keepalive_interval, 2s);
    EXPECT_EQ(s.ice_servers, (std::vector<IceServerEntry>{{{"stun:127.0.0.1:3478"}, "", ""}}));
    ASSERT_TRUE(s.ice_address_filter);
    const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                  0,    0,    0, 0, 0, 0, 0, 1};
    // Calls the filter through the settings with fe80::1, which shows that the link-local filter
    // was really handed to the stack.
    EXPECT_FALSE(s.ice_address_filter(link_local));
  }
}

TEST_F(SessionTest, AnswerRoleHoldsAnUnopenedPlaceholderUntilARemoteChannel) {
  const std::string endpoint = offer_endpoint();
  WebRtcLink link = dial(endpoint);
  auto peer = stack->peers()[0];
  EXPECT_TRUE(peer->created_channels().empty());
  EXPECT_TRUE(peer->has_data_channel_handler());
  EXPECT_EQ(keys(), std::vector<std::string>{"answer:sha-256 00:11"});
  auto placeholder = slot(link);
  ASSERT_TRUE(placeholder);
  auto detached = run_on_runtime(placeholder->detach());
  EXPECT_FALSE(detached);  // never opens
  bool opened = false;
  placeholder->on_open([&opened]() -> asio::awaitable<void> {
    opened = true;
    co_return;
  });
  ASSERT_TRUE(peer->remote_description());
  ASSERT_TRUE(peer->local_description());
  EXPECT_EQ(peer->local_description()->type, SdpType::Answer);
  const std::string remote_sdp = peer->remote_description()->sdp;
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                fmt::format("New webrtc stream (remote endpoint: {} bytes)", endpoint.size()),
                fmt::format("remote offer SDP received ({} bytes), local answer endpoint {} bytes",
                            remote_sdp.size(), link.shared_text->size()),
                "Start webrtc with remote key: sha-256 00:11"}));

  auto remote = std::make_shared<FakeDataChannel>("data");
  run_on_runtime(peer->emit_remote_channel(remote));
  EXPECT_EQ(slot(link), remote);
  // A failed peer closes the channel the link holds, not the placeholder.
  run_on_runtime(peer->emit_state(PeerConnectionState::Failed));
  EXPECT_EQ(remote->close_count(), 1u);
  EXPECT_FALSE(opened);
}

TEST_F(SessionTest, SecondDialOfTheSameOfferGetsTheCachedPeer) {
  const std::string endpoint = offer_endpoint();
  WebRtcLink first = dial(endpoint);
  // Drops the lines of the first dial, so the comparison below covers the second one alone.
  capture.clear();
  WebRtcLink second = dial(endpoint);
  EXPECT_EQ(second.peer, first.peer);
  // A cache hit asks the stack for nothing, but it still goes through a handoff of its own, which
  // also has to bring the pending count back to 0.
  EXPECT_EQ(stack->peers().size(), 1u);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                fmt::format("New webrtc stream (remote endpoint: {} bytes)", endpoint.size()),
                "Start webrtc with cached peer"}));
  EXPECT_EQ(second.handoff->pending_handoffs.load(), 0u);
}

// A cached link is reused only if its relay flag equals the wanted one. Each mismatch builds a new
// peer and overwrites the entry under the same key, so three dials leave one key, and the fourth
// finds the third's peer.
TEST_F(SessionTest, OtherRelayFlagBuildsAnewAndReplacesTheEntry) {
  const std::string endpoint = offer_endpoint();
  WebRtcLink first = dial(endpoint, false);
  WebRtcLink second = dial(endpoint, true);
  EXPECT_NE(second.peer, first.peer);
  EXPECT_EQ(capture.count("Ignoring cached webrtc peer (relay_only false, wanted true)"), 1u);
  WebRtcLink third = dial(endpoint, false);
  EXPECT_EQ(capture.count("Ignoring cached webrtc peer (relay_only true, wanted false)"), 1u);
  EXPECT_EQ(stack->peers().size(), 3u);
  EXPECT_EQ(keys(), std::vector<std::string>{"answer:sha-256 00:11"});
  WebRtcLink fourth = dial(endpoint, false);
  EXPECT_EQ(fourth.peer, third.peer);
  EXPECT_EQ(std::static_pointer_cast<FakePeerConnection>(first.peer)->closes_started(),
            0u);  // a replaced entry closes nothing
}

// spoil changes the test's copy of the link. The copies share their flags and handoff state
// through pointers, so the entry in the map changes with it.
struct StaleCase {
  const char* name;
  std::function<void(WebRtcLink&)> spoil;
};

class StaleEntryTest : public SessionTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleEntryTest, IsNotReused) {
  const std::string endpoint = offer_endpoint();
  WebRtcLink first = dial(endpoint);
  GetParam().spoil(first);
  WebRtcLink second = dial(endpoint);
  EXPECT_NE(second.peer, first.peer);
  EXPECT_EQ(capture.count("Start webrtc with cached peer"), 0u);
}

// Disconnected and Abandoned leave the entry in the map but mark it unusable, whereas Failed
// removes it. All three have to end in a new peer.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleEntryTest,
    ::testing::Values(
        StaleCase{"Disconnected",
                  [](WebRtcLink& link) {
                    run_on_runtime(
                        std::static_pointer_cast<FakePeerConnection>(link.peer)->emit_state(
                            PeerConnectionState::Disconnected));
                  }},
        StaleCase{"Abandoned", [](WebRtcLink& link) { link.handoff->abandoned.store(true); }},
        StaleCase{"Failed",
                  [](WebRtcLink& link) {
                    run_on_runtime(
                        std::static_pointer_cast<FakePeerConnection>(link.peer)->emit_state(
                            PeerConnectionState::Failed));
                  }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SessionTest, AfterAClosedPeerTheEntryIsGoneAndADialBuildsAfresh) {
  const std::string endpoint = offer_endpoint();
  WebRtcLink first = dial(endpoint);
  run_on_runtime(stack->peers()[0]->emit_state(PeerConnectionState::Closed));
  EXPECT_TRUE(keys().empty());
  capture.clear();
  WebRtcLink second = dial(endpoint);
  EXPECT_NE(second.peer, first.peer);
  // Not even the message about ignoring a cached peer may appear, because the lookup finds no
  // entry.
  EXPECT_FALSE(capture.contains("cached"));
}

// An answering set-up takes its key from the remote fingerprint, so it has to fail before a peer
// exists. The empty settings list shows that the stack was not asked for one.
TEST_F(SessionTest, EndpointWithoutFingerprintBuildsNoPeer) {
  auto guard = setup(offer_endpoint(""));
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(), "SDP fingerprint attribute not found");
  EXPECT_TRUE(stack->settings().empty());
  EXPECT_TRUE(keys().empty());
}

TEST_F(SessionTest, BadEndpointBuildsNoPeer) {
  // Each of these has to be turned down while the endpoint is read, before the stack is used.
  for (const char* endpoint : {"webrtc://!!", "webrtc://e30=", "webrtx://"}) {
    auto guard = setup(endpoint);
    EXPECT_FALSE(guard) << endpoint;
  }
  EXPECT_TRUE(stack->settings().empty());
}

TEST_F(SessionTest, StackRefusingThePeerEndsTheSetUpWithItsError) {
  stack->fail_next_peer("no more peers");
  auto guard = setup("webrtc://");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(), "no more peers");
  EXPECT_TRUE(keys().empty());
}

struct FailedStepCase {
  const char* name;
  bool offer_role;
  Step step;
};

// Once a peer exists, any failing step has to close it before the error is returned, and no entry
// may reach the map.
class FailedStepTest : public SessionTest, public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(FailedStepTest, ClosesThePeerWaitsAndEntersNothing) {
  const FailedStepCase& c = GetParam();
  // The hook runs when the fake peer is created, early enough to break a step that the set-up has
  // not reached yet.
  stack->on_new_peer([&](FakePeerConnection& peer) { peer.fail_step(c.step, "step broke"); });
  auto guard = setup(c.offer_role ? std::string("webrtc://") : offer_endpoint());
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(), "step broke");
  ASSERT_EQ(stack->peers().size(), 1u);
  // The close ended before the set-up did.
  EXPECT_EQ(stack->peers()[0]->closes_ended(), 1u);
  EXPECT_TRUE(keys().empty());
  EXPECT_FALSE(capture.contains("Start webrtc"));
}

// The offer role creates a channel, creates an offer and sets it; the answer role sets the remote
// offer, creates an answer and sets that. SetLocal is listed twice because both roles pass through
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedStepTest,
    ::testing::Values(FailedStepCase{"Bootstrap", true, Step::CreateDataChannel},
                      FailedStepCase{"CreateOffer", true, Step::CreateOffer},
                      FailedStepCase{"SetOffer", true, Step::SetLocal},
                      FailedStepCase{"SetRemoteOffer", false, Step::SetRemote},
                      FailedStepCase{"CreateAnswer", false, Step::CreateAnswer},
                      FailedStepCase{"SetAnswer", false, Step::SetLocal}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// When the cleanup fails as well, the caller still gets the error of the step, and the close error
// is neither returned nor logged.
TEST_F(SessionTest, FailingCloseOnAFailedStepIsDroppedSilently) {
  stack->on_new_peer([](FakePeerConnection& peer) {
    peer.fail_step(Step::CreateOffer, "step broke");
    peer.fail_closes("close broke");
  });
  auto guard = setup("webrtc://");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(), "step broke");
  EXPECT_FALSE(capture.contains("close broke"));
}

// Plays out two set-ups for one offer overlapping: the later one misses in the map, builds a peer,
// and finds an entry when it comes to register. It has to return the registered link and close its
// own peer.
TEST_F(SessionTest, LaterSetUpAdoptsTheLinkRegisteredMeanwhile) {
  const std::string endpoint = offer_endpoint();
  WebRtcLink earlier = dial(endpoint);
  auto earlier_peer = std::static_pointer_cast<FakePeerConnection>(earlier.peer);
  // Take the entry out so the next lookup misses, then put it back while that set-up builds.
  auto held = run_on_runtime([]() -> asio::awaitable<std::optional<WebRtcLink>> {
    auto sessions = co_await webrtc_sessions().lock();
    // Extracting the node keeps the link intact, so the very same one can be put back later.
    auto node = sessions->extract("answer:sha-256 00:11");
    co_return std::move(node.mapped());
  }());
  ASSERT_TRUE(held);
  stack->on_new_peer([&](FakePeerConnection&) {
    // The hook is not a coroutine and cannot await the lock, so it tries once. Success also shows
    // that the set-up does not hold the map while it creates the peer.
    auto sessions = webrtc_sessions().try_lock();
    ASSERT_TRUE(sessions);
    (*sessions)->emplace("answer:sha-256 00:11", *held);
  });
  WebRtcLink later = dial(endpoint);
  EXPECT_EQ(later.peer, earlier.peer);
  ASSERT_EQ(stack->peers().size(), 2u);
  auto losing = stack->peers()[1];
  // The losing peer may still be closing when the dial returns, so the test waits for it, unlike
  // the failed steps above.
  EXPECT_TRUE(losing->wait_for_closes(1, 5s));
  EXPECT_EQ(earlier_peer->closes_started(), 0u);
  EXPECT_EQ(keys(), std::vector<std::string>{"answer:sha-256 00:11"});
  EXPECT_EQ(later.handoff->pending_handoffs.load(), 0u);
}

struct CongestionCase {
  const char* name;
  std::optional<std::string> option;
  bool enabled;
};

class CongestionTest : public SessionTest, public ::testing::WithParamInterface<CongestionCase> {};

// The option is compared with "Y" exactly, including case and length. Anything else, and an unset
// option, turns congestion control off.
TEST_P(CongestionTest, OnlyExactlyYLeavesCongestionControlOn) {
  if (GetParam().option) {
    config::override_options().set("allow-webrtc-congestion-control", *GetParam().option);
  }
  dial("webrtc://");
  EXPECT_EQ(stack->congestion_control(), std::optional<bool>(GetParam().enabled));
}

INSTANTIATE_TEST_SUITE_P(Cases, CongestionTest,
                         ::testing::Values(CongestionCase{"Unset", std::nullopt, false},
                                           CongestionCase{"LowerY", "y", false},
                                           CongestionCase{"Longer", "YES", false},
                                           CongestionCase{"Y", "Y", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The padding goes into the remote offer, but the length that counts is that of the local answer
// in shared_text. The assertion first makes sure that it passes 1024. The excess costs a warning
// and nothing more: the link is delivered and registered.
TEST_F(SessionTest, OversizedAnswerEndpointWarnsAndIsUsed) {
  WebRtcLink link = dial(offer_endpoint(kFingerprint, 900));
  ASSERT_GT(link.shared_text->size(), 1024u);
  EXPECT_EQ(capture.count(fmt::format(
                "WebRTC endpoint is {} bytes, over the 1024 byte UDP budget; a peer reached over "
                "UDP may never receive it",
                link.shared_text->size())),
            1u);
  EXPECT_EQ(keys(), std::vector<std::string>{"answer:sha-256 00:11"});
}

TEST_F(SessionTest, NeverConnectedPeerIsClosedByTheWatchdog) {
  // Set before the dial, so the set-up sees the short delay. No Connected event is ever fired, so
  // ever_connected stays false and the watchdog closes the peer even though the link was
  // delivered.
  SetWatchdogDelayForTesting(30ms);
  WebRtcLink link = dial("webrtc://");
  auto peer = std::static_pointer_cast<FakePeerConnection>(link.peer);
  EXPECT_TRUE(peer->wait_for_closes(1, 5s));
}

// The caller waits on an io_context of its own while the set-up runs on the shared runtime, so
// both the link and the error have to cross between the two.
TEST_F(SessionTest, DialRunsTheSetUpOnTheRuntimeAndDelivers) {
  asio::io_context io;
  auto link = testing::run(io, dial_webrtc_link("webrtc://", 0, false));
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_TRUE(link->handoff->delivered.load());
  EXPECT_EQ(link->handoff->pending_handoffs.load(), 0u);
  EXPECT_EQ(std::static_pointer_cast<FakePeerConnection>(link->peer)->closes_started(), 0u);
  auto error = testing::run(io, dial_webrtc_link(offer_endpoint(""), 0, false));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(), "SDP fingerprint attribute not found");
}

// Delivery can fail because the caller has gone. The set-up carries on regardless, and since
// nobody takes the link, its peer has to be closed and not left open.
TEST_F(SessionTest, DroppedDialLeavesTheSetUpRunningAndItsPeerIsClosed) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Holds the set-up on its runtime thread long enough for the caller to give up first.
  stack->on_new_peer([](FakePeerConnection&) { std::this_thread::sleep_for(200ms); });
  asio::io_context io;
  const bool gave_up = testing::run(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto first =
        co_await (dial_webrtc_link("webrtc://", 0, false) || timer.async_wait(asio::use_awaitable));
    // The combined wait returns a variant with one alternative for each operand, so index 1 means
    // that the 20 ms timer beat the dial, which the hook holds up for 200 ms.
    co_return first.index() == 1;
  }());
  ASSERT_TRUE(gave_up);
  // The set-up may still be busy when the caller gives up, so the test polls for up to 5 seconds
  // until the stack lists the peer.
  for (int i = 0; i < 500 && stack->peers().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stack->peers().size(), 1u);
  EXPECT_TRUE(stack->peers()[0]->wait_for_closes(1, 5s));
}

TEST_F(SessionTest, DialWithoutRuntimeOrStackFails) {
  asio::io_context io;
  SetWebRtcStackForTesting(nullptr);
  auto missing = testing::run(io, dial_webrtc_link("webrtc://", 0, false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "WebRTC transport is not built");
  // The stack is still null here, yet the error is now about the runtime, so the runtime is
  // checked before the stack.
  FailWebRtcIoRuntimeBuildForTesting("no threads");
  auto failed = testing::run(io, dial_webrtc_link("webrtc://", 0, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "WebRTC I/O runtime unavailable");
  // TearDown needs a working runtime to empty the session map and would throw if the failed build
  // were left in place.
  ResetWebRtcIoRuntimeForTesting();
}

TEST_F(SessionTest, SignallingHelpersReachThePeer) {
  WebRtcLink link = dial("webrtc://");
  auto peer = std::static_pointer_cast<FakePeerConnection>(link.peer);
  const std::string answer =
      *encode_webrtc_endpoint({SdpType::Answer, "v=0\r\na=fingerprint:sha-256 22\r\n"}, false);
  ASSERT_TRUE(run_on_runtime(apply_remote_answer(link, answer)));
  EXPECT_EQ(peer->remote_description()->sdp, "v=0\r\na=fingerprint:sha-256 22\r\n");
  // A well-formed endpoint is not enough: this one holds an offer, and only an answer may be
  // applied to the link.
  EXPECT_FALSE(run_on_runtime(apply_remote_answer(link, offer_endpoint())));

  ASSERT_TRUE(run_on_runtime(add_remote_candidate(
      link,
      R"({"candidate":"candidate:1 1 UDP 2 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})")));
  ASSERT_EQ(peer->remote_candidates().size(), 1u);
  // The "candidate:" prefix of the JSON form is taken off before the peer gets the attribute; the
  // rest passes through unchanged, capital letters included.
  EXPECT_EQ(peer->remote_candidates()[0].sdp_attribute, "1 1 UDP 2 127.0.0.1 9 typ host");

  run_on_runtime(peer->emit_candidate(IceCandidate{"3 1 udp 2 127.0.0.1 7 typ host"}));
  // Ends gathering, so the second next_local_candidate call reports the end with nullopt once the
  // one queued candidate has been read.
  run_on_runtime(peer->emit_candidate(std::nullopt));
  EXPECT_EQ(
      run_on_runtime(next_local_candidate(link)),
      std::optional<std::string>(
          R"({"candidate":"candidate:3 1 udp 2 127.0.0.1 7 typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})"));
  EXPECT_EQ(run_on_runtime(next_local_candidate(link)), std::nullopt);
}

class BadCandidateJsonTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadCandidateJsonTest, IsAnError) { EXPECT_FALSE(read_candidate_json(GetParam())); }

// Covers text that is not an object, a missing or non-string candidate, a missing prefix, and
// nothing after the prefix. The escaped line break would start a new SDP line once decoded.
// Duplicate keys are ambiguous, and the last case has text after the closing brace.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCandidateJsonTest,
    ::testing::Values("", "[]", "{}", R"({"candidate":1})", R"({"candidate":"1 1 udp"})",
                      R"({"candidate":"candidate:"})", R"({"candidate":"candidate:1\r\na=x"})",
                      R"({"candidate":"candidate:1","candidate":"candidate:2"})",
                      R"({"candidate":"candidate:1"} x)"));

}  // namespace
}  // namespace trov_common::webrtc
