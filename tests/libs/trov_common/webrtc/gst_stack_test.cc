#include "libs/trov_common/src/webrtc/gst_stack.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/webrtc/dial.h"
#include "libs/trov_common/src/webrtc/io_runtime.h"
#include "libs/trov_common/src/webrtc/lifecycle.h"
#include "libs/trov_common/src/webrtc/session.h"
#include "libs/trov_common/src/webrtc/signalling.h"
#include "tests/libs/trov_common/webrtc/gst_test_util.h"
#include "tests/peers/coturn/coturn.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::GstStackTest;
using testing::on_runtime;

// Byte i is (31i + seed) mod 256; with seed 1 that is 1, 32, 63, and for i = 9 the sum 280 wraps
// to 24. Different seeds per direction tell a message from one sent the other way.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31u + seed);
  return out;
}

asio::awaitable<Status> send_and_check(WebRtcLink& from, WebRtcLink& to, std::size_t size,
                                       std::uint8_t seed) {
  const auto payload = pattern(size, seed);
  if (auto sent = co_await webrtc_link_send(from, payload); !sent) co_return sent;
  auto got = co_await webrtc_link_next(to);
  if (!got) co_return fail("the stream ended");
  if (!*got) co_return tl::unexpected(got->error());
  const auto& bytes = **got;
  // The sizes must match before the contents are compared, as std::equal would otherwise run past
  // the end of a shorter payload.
  if (bytes.size() != size) co_return fail(fmt::format("{} bytes for {}", bytes.size(), size));
  if (!std::equal(bytes.data(), bytes.data() + bytes.size(), payload.begin()))
    co_return fail("content differs");
  co_return Status{};
}

TEST_F(GstStackTest, PairCarriesEverySizeBothWays) {
  auto pair = connect_pair();
  ASSERT_TRUE(pair) << pair.error().text();
  // Size 0 checks that an empty message arrives as a message and isn't taken for the end of the
  // stream; 1u << 20 is 1048576 bytes.
  for (std::size_t size : {0u, 1u, 60000u, 60001u, 1u << 20}) {
    auto ab = on_runtime(send_and_check(pair->offer, pair->answer, size, 1), 30s);
    EXPECT_TRUE(ab) << size << ": " << ab.error().text();
    auto ba = on_runtime(send_and_check(pair->answer, pair->offer, size, 2), 30s);
    EXPECT_TRUE(ba) << size << ": " << ba.error().text();
  }
}

TEST_F(GstStackTest, SecondDialOfTheOfferGetsTheCachedPeer) {
  auto pair = connect_pair();
  ASSERT_TRUE(pair) << pair.error().text();
  auto again = on_runtime(dial_webrtc_link(*pair->offer.shared_text, 10000, false), 15s);
  ASSERT_TRUE(again) << again.error().text();
  // Compares the pointers: the second dial must return the same peer object, not a second one with
  // equal settings. The send below then shows that the returned link is usable.
  EXPECT_EQ(again->peer, pair->answer.peer);
  auto sent = on_runtime(send_and_check(pair->offer, *again, 100, 3), 15s);
  EXPECT_TRUE(sent) << sent.error().text();
}

TEST_F(GstStackTest, CloseOnOneSideFailsTheOthersNextAndEmptiesTheMap) {
  auto pair = connect_pair();
  ASSERT_TRUE(pair) << pair.error().text();
  auto closed = on_runtime(pair->offer.peer->close(), 15s);
  ASSERT_TRUE(closed) << closed.error().text();
  // The first next may see the channel end; the peer's close that follows fails the rest.
  std::string error;
  for (int attempt = 0; attempt < 50 && error.empty(); ++attempt) {
    // An empty optional is the channel's end and leaves error unset, so the loop tries again; only
    // a filled one carries the close error. The pauses total at most 50 x 50 ms = 2.5 s.
    auto next = on_runtime(webrtc_link_next(pair->answer), 15s);
    ASSERT_FALSE(next && *next) << "a message arrived after the close";
    if (next) error = next->error().text();
    if (error.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(error, "WebRTC connection closed: closed");
  EXPECT_TRUE(wait_for_empty_map(10s));
}

TEST_F(GstStackTest, WrongFingerprintFailsBeforeAnyByte) {
  auto offer = on_runtime(dial_webrtc_link("webrtc://", 10000, false), 15s);
  ASSERT_TRUE(offer) << offer.error().text();
  // The answering side is told of a certificate the offering side does not hold.
  auto forged = testing::replace_fingerprint(*offer->shared_text);
  ASSERT_TRUE(forged) << forged.error().text();
  auto answer = on_runtime(dial_webrtc_link(*forged, 10000, false), 15s);
  ASSERT_TRUE(answer) << answer.error().text();
  // The offering side gets the genuine answer, so only the answering side has a fingerprint that
  // doesn't match.
  auto applied = on_runtime(apply_remote_answer(*offer, *answer->shared_text), 15s);
  ASSERT_TRUE(applied) << applied.error().text();
  testing::start_candidate_pumps(*offer, *answer);

  auto ready = on_runtime(wait_channel_ready(*answer), 20s);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), "WebRTC connection closed: failed");
  EXPECT_EQ(answer->bytes_received->load(), 0u);
  // The answering side left the map; the offering side's entry lives until its own peer ends.
  const auto answer_peer = answer->peer;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        // The peer is a parameter and not a capture, so the coroutine frame owns its copy.
        // Captures live in the lambda object, which is gone if on_runtime throws while the
        // coroutine is still running.
        return on_runtime(
            [](std::shared_ptr<PeerConnection> peer) -> asio::awaitable<bool> {
              auto sessions = co_await webrtc_sessions().lock();
              for (const auto& [key, link] : *sessions) {
                if (link.peer == peer) co_return false;
              }
              co_return true;
            }(answer_peer),
            10s);
      },
      15s));
}

TEST_F(GstStackTest, NeverConnectingPeerIsClosedByTheWatchdog) {
  // Shortens the delay for this test; TearDown sets it back to zero. No answer or candidate is
  // ever supplied, so the offer can't connect.
  SetWatchdogDelayForTesting(500ms);
  auto offer = on_runtime(dial_webrtc_link("webrtc://", 10000, false), 15s);
  ASSERT_TRUE(offer) << offer.error().text();
  auto ready = on_runtime(wait_channel_ready(*offer), 15s);
  ASSERT_FALSE(ready);
  // The text ends in "closed" and not "failed": the peer was shut down, it did not report a failed
  // connection.
  EXPECT_EQ(ready.error().text(), "WebRTC connection closed: closed");
  EXPECT_TRUE(wait_for_empty_map(10s));
}

TEST_F(GstStackTest, ConnectCloseCyclesReleaseEveryElement) {
  // GLib and GStreamer keep pooled threads for reuse; the first cycle starts those.
  std::size_t baseline = 0;
  for (int cycle = 0; cycle < 4; ++cycle) {
    // Taken after one full cycle, so the threads that the first cycle leaves pooled are already
    // counted.
    if (cycle == 1) baseline = thread_count();
    auto pair = connect_pair();
    ASSERT_TRUE(pair) << pair.error().text();
    auto sent = on_runtime(send_and_check(pair->offer, pair->answer, 1000, 4), 15s);
    EXPECT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(on_runtime(pair->offer.peer->close(), 15s));
    EXPECT_TRUE(on_runtime(pair->answer.peer->close(), 15s));
  }
  EXPECT_TRUE(wait_for_empty_map(10s));
  // Waited for separately, because a peer may leave the map before its object and its GStreamer
  // element are destroyed.
  EXPECT_TRUE(testing::wait_until([] { return live_gst_peer_count() == 0; }, 15s))
      << live_gst_peer_count() << " peers live";
  EXPECT_TRUE(testing::wait_until([] { return live_webrtcbin_count() == 0; }, 15s))
      << live_webrtcbin_count() << " webrtcbin elements live";
  // A fixed allowance, not one per cycle: three cycles follow the baseline, so a leak of three
  // threads in each would make 9 and fail.
  constexpr std::size_t kPooledThreads = 8;
  EXPECT_TRUE(testing::wait_until([&] { return thread_count() <= baseline + kPooledThreads; }, 15s))
      << thread_count() << " threads, " << baseline << " after the first cycle";
}

// Collects what `from` gathers while handing it to `to`.
asio::awaitable<void> record_candidates(WebRtcLink from, WebRtcLink to,
                                        std::shared_ptr<std::vector<std::string>> seen,
                                        std::shared_ptr<std::mutex> mutex) {
  while (auto candidate = co_await next_local_candidate(from)) {
    {
      // The lock ends before the co_await below. Held across a suspension, it could block the
      // other pump and might be released on a different thread than the one that took it.
      std::lock_guard guard(*mutex);
      seen->push_back(*candidate);
    }
    (void)co_await add_remote_candidate(to, *candidate);
  }
}

TEST_F(GstStackTest, RelayOnlyGoesThroughTheTurnServer) {
  auto turn = trov_test::Coturn::turn();
  ASSERT_TRUE(turn->ok()) << turn->log();
  // Replaces the silent STUN entry from SetUp and must come before the dials that use it; TearDown
  // resets the options.
  config::override_options().set(
      "ice-servers", fmt::format("{},turn://u:p@127.0.0.1:{}", turn->url("stun"), turn->port()));

  auto offer = on_runtime(dial_webrtc_link("webrtc://", 10000, true), 15s);
  ASSERT_TRUE(offer) << offer.error().text();
  auto answer = on_runtime(dial_webrtc_link(*offer->shared_text, 10000, true), 15s);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(on_runtime(apply_remote_answer(*offer, *answer->shared_text), 15s));
  // Shared ownership, as the detached pumps below may still be running when the test body returns.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto runtime = webrtc_io_runtime();
  ASSERT_TRUE(runtime);
  asio::co_spawn(*runtime, record_candidates(*offer, *answer, seen, mutex),
                 [](const std::exception_ptr&) {});
  asio::co_spawn(*runtime, record_candidates(*answer, *offer, seen, mutex),
                 [](const std::exception_ptr&) {});

  // No wait_channel_ready comes first, so the 30 s must cover connecting through the relay as well
  // as the transfer.
  auto sent = on_runtime(send_and_check(*offer, *answer, 5000, 5), 30s);
  ASSERT_TRUE(sent) << sent.error().text() << "\n" << turn->log();
  {
    // The pumps may still be adding candidates while this loop reads them. The check for an empty
    // list keeps the loop from passing without having looked at anything.
    std::lock_guard guard(*mutex);
    ASSERT_FALSE(seen->empty());
    for (const std::string& candidate : *seen) {
      EXPECT_NE(candidate.find(" typ relay"), std::string::npos) << candidate;
    }
  }
  // The server's own log confirms that an allocation was made, independently of what the
  // candidates claim.
  EXPECT_NE(turn->log().find("ALLOCATE processed, success"), std::string::npos) << turn->log();
  EXPECT_TRUE(on_runtime(offer->peer->close(), 15s));
  EXPECT_TRUE(on_runtime(answer->peer->close(), 15s));
}

}  // namespace
}  // namespace trov_common::webrtc
