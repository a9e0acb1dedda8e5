#include "libs/trov_common/src/webrtc/link.h"

#include <sys/mman.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/io_runtime.h"
#include "tests/libs/trov_common/webrtc/link_test_util.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeLink;
using testing::run;
using Bytes = bytes_codec::Bytes;
using NextResult = std::optional<Result<Bytes>>;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

std::string error_of(const Status& status) { return status ? "(no error)" : status.error().text(); }

std::string error_of(const NextResult& next) {
  if (!next) return "(end)";
  return *next ? "(no error)" : (*next).error().text();
}

std::vector<std::uint8_t> bytes_of(const NextResult& next) {
  if (!next || !*next) return {};
  return (**next).to_vector();
}

// Sends over one fake link and feeds what it wrote into another, which reassembles it.
struct FramingCase {
  std::size_t size;
  std::vector<std::size_t> piece_sizes;
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, SplitsAndJoins) {
  asio::io_context io;
  FakeLink sender, receiver;
  const auto payload = pattern(GetParam().size);
  ASSERT_EQ(error_of(run(io, webrtc_link_send(*sender.link, payload))), "(no error)");

  const auto pieces = sender.detached().written();
  ASSERT_EQ(pieces.size(), GetParam().piece_sizes.size());
  EXPECT_EQ(fragment_count(GetParam().size), pieces.size());
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].size(), GetParam().piece_sizes[i]) << i;
    EXPECT_EQ(pieces[i][0], i + 1 == pieces.size() ? FRAG_END : FRAG_MORE) << i;
    joined.insert(joined.end(), pieces[i].begin() + 1, pieces[i].end());
    receiver.detached().push_message(pieces[i]);
  }
  EXPECT_EQ(joined, payload);

  const NextResult next = run(io, webrtc_link_next(*receiver.link));
  ASSERT_EQ(error_of(next), "(no error)");
  EXPECT_EQ(bytes_of(next), payload);
  std::size_t total = 0;
  for (std::size_t size : GetParam().piece_sizes) total += size;
  EXPECT_EQ(receiver.link->bytes_received->load(), total);
  EXPECT_EQ(receiver.peer->closes_started(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FramingTest,
                         ::testing::Values(FramingCase{0, {1}}, FramingCase{1, {2}},
                                           FramingCase{60000, {60001}},
                                           FramingCase{60001, {60001, 2}},
                                           FramingCase{120001, {60001, 60001, 2}}),
                         [](const auto& p) { return "Bytes" + std::to_string(p.param.size); });

TEST(FramingRoundTripTest, MebibyteMessagesPassBetweenTwoLinks) {
  asio::io_context io;
  FakeLink sender, receiver;
  sender.detached().forward_writes_to(receiver.channel->detached());
  for (std::uint8_t seed = 0; seed < 3; ++seed) {
    const auto payload = pattern(1024 * 1024, seed);
    ASSERT_EQ(error_of(run(io, webrtc_link_send(*sender.link, payload))), "(no error)");
    EXPECT_EQ(bytes_of(run(io, webrtc_link_next(*receiver.link))), payload);
  }
  EXPECT_EQ(receiver.link->bytes_received->load(), 3 * (1024 * 1024 + 18));
}

// A region of untouched anonymous memory: reading it costs no physical pages.
class AnonymousMemory {
 public:
  explicit AnonymousMemory(std::size_t size) : size_(size) {
    data_ = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~AnonymousMemory() {
    if (data_ != MAP_FAILED) munmap(data_, size_);
  }
  bool ok() const { return data_ != MAP_FAILED; }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(data_), size_};
  }

 private:
  void* data_;
  std::size_t size_;
};

TEST(FramingLimitTest, LargestMessageIsSentAndOneMoreIsRefused) {
  AnonymousMemory memory(MAX_FRAME_SIZE + 1);
  ASSERT_TRUE(memory.ok());
  asio::io_context io;
  FakeLink link;
  link.detached().set_keep_written(false);
  link.detached().set_yield_on_write(false);

  EXPECT_EQ(error_of(run(io, webrtc_link_send(*link.link, memory.bytes()))), "Overflow");
  EXPECT_EQ(link.detached().written_count(), 0u);
  EXPECT_EQ(link.link->send_gate->available_permits(), 1u);

  ASSERT_EQ(error_of(run(io, webrtc_link_send(*link.link, memory.bytes().first(MAX_FRAME_SIZE)))),
            "(no error)");
  const auto summary = link.detached().written_summary();
  ASSERT_EQ(summary.size(), 17896u);
  for (std::size_t i = 0; i + 1 < summary.size(); ++i) {
    ASSERT_EQ(summary[i].size, 60001u) << i;
    ASSERT_EQ(summary[i].flag, FRAG_MORE) << i;
  }
  EXPECT_EQ(summary.back().size, MAX_FRAME_SIZE - 17895 * 60000 + 1);
  EXPECT_EQ(summary.back().flag, FRAG_END);
}

struct FaultCase {
  std::string name;
  std::vector<std::uint8_t> message;  // empty: see `read_error`
  std::string read_error;             // non-empty: the read fails with it
  std::string expected;               // error text, or "(end)"
};

class ReceiveFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReceiveFaultTest, EndsTheReceiveClearsPendingAndStartsOneClose) {
  const FaultCase& c = GetParam();
  ResetWebRtcIoRuntimeForTesting();
  asio::io_context io;
  FakeLink link;
  log::CaptureForTesting capture;
  link.detached().push_message({FRAG_MORE, 'a', 'b'});
  if (!c.read_error.empty()) {
    link.detached().push_read_error(c.read_error);
  } else {
    link.detached().push_message(c.message);
  }
  EXPECT_EQ(error_of(run(io, webrtc_link_next(*link.link))), c.expected);
  EXPECT_EQ(capture.count("WebRTC data channel ended (reset or empty message)"),
            c.expected == "(end)" ? 1u : 0u);
  ASSERT_TRUE(link.peer->wait_for_closes(1, 5s));
  EXPECT_EQ(link.peer->closes_started(), 1u);

  // What was pending is gone: the next message stands alone.
  link.detached().push_message({FRAG_END, 'z'});
  EXPECT_EQ(bytes_of(run(io, webrtc_link_next(*link.link))), std::vector<std::uint8_t>{'z'});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReceiveFaultTest,
    ::testing::Values(
        FaultCase{
            "FlagTwo", {2, 'x'}, "", "WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"},
        FaultCase{"FlagMoreWithoutPayload",
                  {FRAG_MORE},
                  "",
                  "WebRTC FRAG_MORE fragment carries no payload"},
        FaultCase{"EmptyMessage", {}, "", "(end)"},
        FaultCase{"ReadError", {}, "stream reset", "data channel read error: stream reset"},
        FaultCase{"OversizeMessage", std::vector<std::uint8_t>(READ_WINDOW + 1, 0), "",
                  "data channel read error: message of 65537 bytes does not fit the 65536 byte "
                  "buffer"}),
    [](const auto& p) { return p.param.name; });

TEST(ReceiveTest, SinglePieceLeavesWithoutACopy) {
  RecvState state;
  const std::span<std::uint8_t> window = read_window(state);
  ASSERT_EQ(window.size(), READ_WINDOW);
  window[0] = FRAG_END;
  window[1] = 'h';
  window[2] = 'i';
  state.read_buf.commit(3);
  auto taken = take_fragment(state, 3, MAX_FRAME_SIZE);
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ((*taken)->as_string_view(), "hi");
  EXPECT_EQ((*taken)->data(), window.data() + 1);
  // The same allocation serves the next messages.
  EXPECT_EQ(read_window(state).data(), window.data() + 3);
  EXPECT_GE(state.read_buf.capacity(), READ_BUFFER_SIZE);
}

TEST(ReceiveTest, MaxFrameBoundary) {
  asio::io_context io;
  FakeLink link;
  link.link->max_frame->store(10);
  std::vector<std::uint8_t> five_more{FRAG_MORE, 1, 2, 3, 4, 5};
  link.detached().push_message(five_more);
  link.detached().push_message({FRAG_END, 6, 7, 8, 9, 10});
  EXPECT_EQ(bytes_of(run(io, webrtc_link_next(*link.link))),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  link.detached().push_message(five_more);
  link.detached().push_message({FRAG_END, 6, 7, 8, 9, 10, 11});
  EXPECT_EQ(error_of(run(io, webrtc_link_next(*link.link))),
            "WebRTC reassembled message exceeded maximum frame size");
  link.detached().push_message(std::vector<std::uint8_t>(12, FRAG_END));
  EXPECT_EQ(error_of(run(io, webrtc_link_next(*link.link))),
            "WebRTC reassembled message exceeded maximum frame size");
  link.detached().push_message(std::vector<std::uint8_t>(11, FRAG_END));
  EXPECT_EQ(bytes_of(run(io, webrtc_link_next(*link.link))).size(), 10u);
}

TEST(ReceiveTest, CancelledBetweenPiecesKeepsThemForTheNextReceive) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  FakeLink link;
  link.detached().push_message({FRAG_MORE, 'a', 'b'});
  auto outcome = run(io, [&]() -> asio::awaitable<std::variant<NextResult, std::monostate>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_return co_await (webrtc_link_next(*link.link) || timer.async_wait(asio::use_awaitable));
  }());
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_EQ(link.peer->closes_started(), 0u);
  link.detached().push_message({FRAG_END, 'c', 'd'});
  EXPECT_EQ(bytes_of(run(io, webrtc_link_next(*link.link))),
            (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
}

TEST(ReceiveTest, ClosedReadinessFailsAndStartsAClose) {
  asio::io_context io;
  FakeLink link;
  link.ready_tx->send(ChannelState::closed("failed"));
  EXPECT_EQ(error_of(run(io, webrtc_link_next(*link.link))), "WebRTC connection closed: failed");
  EXPECT_TRUE(link.peer->wait_for_closes(1, 5s));
}

TEST(ReceiveTest, EverySenderGoneFailsTheWait) {
  asio::io_context io;
  FakeLink link(0, /*open_now=*/false);
  link.ready_tx.reset();
  EXPECT_EQ(error_of(run(io, webrtc_link_next(*link.link))), "channel closed");
}

// Send phases at a 50 ms limit.
class SendPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetWebRtcIoRuntimeForTesting(); }
  asio::io_context io;
  FakeLink link{50};
  const std::vector<std::uint8_t> small = pattern(10);
  const std::vector<std::uint8_t> three_pieces = pattern(120001);
};

TEST_F(SendPhaseTest, NeverOpenTimesOutConnecting) {
  FakeLink closed_link(50, /*open_now=*/false);
  EXPECT_EQ(error_of(run(io, webrtc_link_send(*closed_link.link, small))),
            "WebRTC connect timeout");
  EXPECT_EQ(closed_link.link->send_gate->available_permits(), 1u);
}

TEST_F(SendPhaseTest, StalledWriteHoldsTheGateUntilTheCloseEnds) {
  link.peer->hold_closes();
  link.detached().set_writes_stalled(true);
  EXPECT_EQ(error_of(run(io, webrtc_link_send(*link.link, small))), "WebRTC send timeout");
  EXPECT_EQ(link.detached().written_count(), 0u);

  // The permit is with the held close: the next send waits at the gate.
  link.detached().set_writes_stalled(false);
  EXPECT_EQ(error_of(run(io, webrtc_link_send(*link.link, small))), "WebRTC send gate timeout");
  EXPECT_EQ(link.link->send_gate->available_permits(), 0u);

  link.peer->release_closes();
  ASSERT_TRUE(link.peer->wait_for_closes(1, 5s));
  for (int i = 0; i < 100 && link.link->send_gate->available_permits() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(link.link->send_gate->available_permits(), 1u);
  EXPECT_EQ(link.peer->close_threads(), std::vector<std::string>{"webrtc-io"});
  EXPECT_EQ(error_of(run(io, webrtc_link_send(*link.link, small))), "(no error)");
  EXPECT_EQ(link.detached().written_count(), 1u);
}

TEST_F(SendPhaseTest, ErrorAfterFirstPieceKeepsThePermitUntilTheClose) {
  link.peer->hold_closes();
  link.detached().fail_writes_after(1, "send buffer gone");
  EXPECT_EQ(error_of(run(io, webrtc_link_send(*link.link, three_pieces))), "send buffer gone");
  EXPECT_EQ(link.detached().written_count(), 1u);
  EXPECT_EQ(link.link->send_gate->available_permits(), 0u);
  link.peer->release_closes();
  ASSERT_TRUE(link.peer->wait_for_closes(1, 5s));
  for (int i = 0; i < 100 && link.link->send_gate->available_permits() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(link.link->send_gate->available_permits(), 1u);
}

TEST_F(SendPhaseTest, ErrorBeforeAnyPieceReturnsThePermit) {
  link.detached().fail_writes_after(0, "send buffer gone");
  EXPECT_EQ(error_of(run(io, webrtc_link_send(*link.link, three_pieces))), "send buffer gone");
  EXPECT_EQ(link.link->send_gate->available_permits(), 1u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(link.peer->closes_started(), 0u);
}

TEST_F(SendPhaseTest, FailedReadinessLeavesThePermitFree) {
  link.ready_tx->send(ChannelState::closed("failed"));
  EXPECT_EQ(error_of(run(io, webrtc_link_send(*link.link, small))),
            "WebRTC connection closed: failed");
  EXPECT_EQ(link.link->send_gate->available_permits(), 1u);
  EXPECT_EQ(link.peer->closes_started(), 0u);
}

TEST_F(SendPhaseTest, ClosedGateFails) {
  link.link->send_gate->close();
  EXPECT_EQ(error_of(run(io, webrtc_link_send(*link.link, small))),
            "WebRTC send gate closed: semaphore closed");
}

TEST(SendTest, NoLimitWaitsUntilCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  FakeLink link(0, /*open_now=*/false);
  const auto payload = pattern(3);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(io, [&]() -> asio::awaitable<std::variant<Status, std::monostate>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_return co_await (webrtc_link_send(*link.link, payload) ||
                        timer.async_wait(asio::use_awaitable));
  }());
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(link.link->send_gate->available_permits(), 1u);
}

TEST(SendTest, HugeLimitMeansNoLimit) {
  asio::io_context io;
  FakeLink link(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(error_of(run(io, webrtc_link_send(*link.link, pattern(5)))), "(no error)");
}

TEST(SendTest, ConcurrentSendsOnCopiesNeverInterleave) {
  asio::thread_pool pool(4);
  FakeLink link;
  const auto first = std::vector<std::uint8_t>(150000, 'A');
  const auto second = std::vector<std::uint8_t>(150000, 'B');
  std::atomic<int> done{0};
  auto send_on_copy = [&](WebRtcLink copy, const std::vector<std::uint8_t>* payload) {
    asio::co_spawn(
        pool,
        [copy, payload, &done]() mutable -> asio::awaitable<void> {
          EXPECT_EQ(error_of(co_await webrtc_link_send(copy, *payload)), "(no error)");
          ++done;
        },
        asio::detached);
  };
  for (int round = 0; round < 20; ++round) {
    send_on_copy(*link.link, &first);
    send_on_copy(*link.link, &second);
  }
  for (int i = 0; i < 1000 && done < 40; ++i) std::this_thread::sleep_for(5ms);
  pool.join();
  ASSERT_EQ(done.load(), 40);
  const auto pieces = link.detached().written();
  ASSERT_EQ(pieces.size(), 120u);
  for (std::size_t i = 0; i < pieces.size(); i += 3) {
    const std::uint8_t fill = pieces[i][1];
    for (std::size_t j = i; j < i + 3; ++j) {
      EXPECT_EQ(pieces[j][1], fill) << j;
      EXPECT_EQ(pieces[j][0], j == i + 2 ? FRAG_END : FRAG_MORE) << j;
    }
  }
}

TEST(LinkTest, CopiesShareStateButNotTheReadinessReceiver) {
  FakeLink link;
  WebRtcLink copy = *link.link;
  EXPECT_EQ(link.ready_tx->receiver_count(), 2u);
  EXPECT_EQ(copy.peer, link.link->peer);
  EXPECT_EQ(copy.send_gate, link.link->send_gate);
  EXPECT_EQ(copy.recv_state, link.link->recv_state);
  mark_webrtc_link_keyed(copy);
  EXPECT_TRUE(link.link->keyed->load());
  { WebRtcLink dropped = copy; }
  EXPECT_EQ(link.ready_tx->receiver_count(), 2u);
}

TEST(LinkTest, DetachesOnceForAllCopies) {
  asio::io_context io;
  FakeLink link;
  WebRtcLink copy = *link.link;
  auto a = run(io, take_data_channel(*link.link));
  auto b = run(io, take_data_channel(copy));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(link.channel->detach_count(), 1u);
}

TEST(LinkTest, UnopenedChannelCannotBeDetached) {
  asio::io_context io;
  FakeLink link(0, /*open_now=*/false);
  link.ready_tx->send(ChannelState::open());
  EXPECT_EQ(error_of(run(io, webrtc_link_next(*link.link))), "data channel is not opened");
  EXPECT_TRUE(link.peer->wait_for_closes(1, 5s));
}

}  // namespace
}  // namespace trov_common::webrtc
