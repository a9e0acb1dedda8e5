#include "libs/trov_common/src/webrtc/lifecycle.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/dial.h"
#include "libs/trov_common/src/webrtc/io_runtime.h"
#include "libs/trov_common/src/webrtc/session.h"
#include "tests/libs/trov_common/webrtc/link_test_util.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeLink;
using testing::run;

constexpr char kNeverConnected[] = "WebRTC session never connected; closing it";

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetWebRtcIoRuntimeForTesting(); }
  void TearDown() override { ResetWebRtcIoRuntimeForTesting(); }

  // Runs the watchdog with a short delay to its end.
  void run_watchdog(std::weak_ptr<PeerConnection> peer) {
    run(io, [&]() -> asio::awaitable<bool> {
      co_await never_connected_watchdog(20ms, std::move(peer), link.link->ever_connected);
      co_return true;
    }());
  }

  asio::io_context io;
  FakeLink link;
  log::CaptureForTesting capture;
};

TEST_F(LifecycleTest, WatchdogClosesAPeerThatNeverConnected) {
  run_watchdog(link.peer);
  EXPECT_EQ(link.peer->closes_ended(), 1u);
  EXPECT_EQ(capture.count(kNeverConnected), 1u);
}

TEST_F(LifecycleTest, WatchdogLeavesAPeerThatConnectedThenDisconnected) {
  link.link->ever_connected->store(true);
  link.link->disconnected->store(true);
  run_watchdog(link.peer);
  EXPECT_EQ(link.peer->closes_started(), 0u);
  EXPECT_EQ(capture.count(kNeverConnected), 0u);
}

TEST_F(LifecycleTest, WatchdogOfAGonePeerWritesNothing) {
  std::weak_ptr<PeerConnection> gone;
  {
    auto peer = std::make_shared<FakePeerConnection>();
    gone = peer;
  }
  run_watchdog(gone);
  EXPECT_EQ(capture.count(kNeverConnected), 0u);
}

TEST_F(LifecycleTest, UntakenGuardClosesTheAbandonedPeer) {
  link.link->handoff->pending_handoffs = 1;
  { HandoffGuard guard(*link.link); }
  ASSERT_TRUE(link.peer->wait_for_closes(1, 5s));
  EXPECT_TRUE(link.link->handoff->abandoned.load());
  EXPECT_EQ(link.link->handoff->pending_handoffs.load(), 0u);
  EXPECT_EQ(link.peer->close_threads(), std::vector<std::string>{"webrtc-io"});
}

TEST_F(LifecycleTest, DeliveredLinkIsNotClosed) {
  link.link->handoff->pending_handoffs = 1;
  HandoffGuard guard(*link.link);
  auto delivered = deliver_handoff(std::move(guard));
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->peer, link.link->peer);
  EXPECT_TRUE(link.link->handoff->delivered.load());
  EXPECT_EQ(link.link->handoff->pending_handoffs.load(), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.peer->closes_started(), 0u);
}

TEST_F(LifecycleTest, CachedLinkDroppedByASecondCallerIsNotClosed) {
  link.link->handoff->delivered = true;
  link.link->handoff->pending_handoffs = 1;
  { HandoffGuard guard(*link.link); }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.peer->closes_started(), 0u);
  EXPECT_FALSE(link.link->handoff->abandoned.load());
}

TEST_F(LifecycleTest, LinkHandedOutTwiceClosesAtTheSecondDrop) {
  link.link->handoff->pending_handoffs = 2;
  std::optional<HandoffGuard> first(std::in_place, *link.link);
  std::optional<HandoffGuard> second(std::in_place, *link.link);
  first.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.peer->closes_started(), 0u);
  second.reset();
  EXPECT_TRUE(link.peer->wait_for_closes(1, 5s));
}

TEST_F(LifecycleTest, AbandonedCloseYieldsToASetUpThatReusedTheLink) {
  link.link->handoff->pending_handoffs = 1;
  auto sessions = webrtc_sessions().try_lock();
  ASSERT_TRUE(sessions.has_value());
  { HandoffGuard guard(*link.link); }
  // While the close waits for the map, a set-up hands the link out again.
  std::this_thread::sleep_for(20ms);
  link.link->handoff->pending_handoffs = 1;
  sessions.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.peer->closes_started(), 0u);
  EXPECT_FALSE(link.link->handoff->abandoned.load());
}

TEST_F(LifecycleTest, EmptyGuardFailsDelivery) {
  auto delivered = deliver_handoff(HandoffGuard());
  ASSERT_FALSE(delivered.has_value());
  EXPECT_EQ(delivered.error().text(), "WebRTC setup handoff was empty");
}

TEST_F(LifecycleTest, FailedClosesAreLogged) {
  link.peer->fail_closes("transport gone");
  spawn_peer_close(link.peer);
  ASSERT_TRUE(link.peer->wait_for_closes(1, 5s));
  link.link->handoff->pending_handoffs = 1;
  { HandoffGuard guard(*link.link); }
  ASSERT_TRUE(link.peer->wait_for_closes(2, 5s));
  for (int i = 0;
       i < 200 && capture.count("WebRTC close of an abandoned peer failed: transport gone") == 0;
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(capture.count("WebRTC close failed: transport gone"), 1u);
  EXPECT_EQ(capture.count("WebRTC close of an abandoned peer failed: transport gone"), 1u);
}

TEST_F(LifecycleTest, WithoutTheRuntimeNothingIsClosed) {
  FailWebRtcIoRuntimeBuildForTesting("thread limit reached");
  const auto first = webrtc_io_runtime();
  const auto second = webrtc_io_runtime();
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error().text(), "thread limit reached");
  EXPECT_EQ(capture.count("failed to build the WebRTC I/O runtime: thread limit reached"), 1u);

  spawn_peer_close(link.peer);
  auto permit = link.link->send_gate->try_acquire();
  ASSERT_TRUE(permit.has_value());
  spawn_gated_peer_close(link.peer, std::move(*permit));
  EXPECT_EQ(link.link->send_gate->available_permits(), 1u);
  link.link->handoff->pending_handoffs = 1;
  { HandoffGuard guard(*link.link); }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.peer->closes_started(), 0u);
}

TEST(IoRuntimeTest, TwoWorkerThreadsNamedWebrtcIo) {
  ResetWebRtcIoRuntimeForTesting();
  auto runtime = webrtc_io_runtime();
  ASSERT_TRUE(runtime.has_value());
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  std::array<std::string, 2> names;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(*runtime, [&, i] {
      std::array<char, 32> name{};
      pthread_getname_np(pthread_self(), name.data(), name.size());
      names[i] = name.data();
      ++arrived;
      // Both handlers wait for each other: only two threads get both through.
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      if (arrived.load() == 2) ++met;
      ++finished;
    });
  }
  for (int i = 0; i < 500 && finished.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(finished.load(), 2);
  EXPECT_EQ(met.load(), 2);
  EXPECT_EQ(names[0], "webrtc-io");
  EXPECT_EQ(names[1], "webrtc-io");
  // Built once: the same runtime comes back.
  auto again = webrtc_io_runtime();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *runtime);
}

TEST(DialTest, PlaceholderFailsAndTheTestDialerIsUsed) {
  asio::io_context io;
  SetWebRtcStackForTesting(nullptr);
  auto placeholder = run(io, dial_webrtc_link("webrtc://", 1000, false));
  ASSERT_FALSE(placeholder.has_value());
  EXPECT_EQ(placeholder.error().text(), "WebRTC transport is not built");

  FakeLink link;
  std::string seen;
  SetWebRtcDialerForTesting([&](std::string endpoint, std::uint64_t timeout_ms,
                                bool relay_only) -> asio::awaitable<Result<WebRtcLink>> {
    seen = endpoint + " " + std::to_string(timeout_ms) + (relay_only ? " relay" : " all");
    co_return *link.link;
  });
  auto dialed = run(io, dial_webrtc_link("webrtc://abc", 7, true));
  SetWebRtcDialerForTesting({});
  ASSERT_TRUE(dialed.has_value());
  EXPECT_EQ(dialed->peer, link.link->peer);
  EXPECT_EQ(seen, "webrtc://abc 7 relay");
}

TEST(SessionMapTest, HoldsLinksUnderItsLock) {
  asio::io_context io;
  FakeLink link;
  const SessionKeyHash hash;
  EXPECT_EQ(hash("answer:sha-256 AA"), hash("answer:sha-256 AA"));
  EXPECT_NE(hash("answer:sha-256 AA"), hash("offer:sha-256 AA"));
  run(io, [&]() -> asio::awaitable<bool> {
    auto sessions = co_await webrtc_sessions().lock();
    sessions->insert_or_assign("offer:sha-256 00:11", *link.link);
    EXPECT_FALSE(webrtc_sessions().try_lock().has_value());
    sessions->erase("offer:sha-256 00:11");
    co_return true;
  }());
  EXPECT_TRUE(webrtc_sessions().try_lock().has_value());
}

}  // namespace
}  // namespace trov_common::webrtc
