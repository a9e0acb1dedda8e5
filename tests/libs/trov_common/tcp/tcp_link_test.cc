/*
 * Exercises a TcpLink over an in-memory stream, so short writes, stalls, read errors and
 * cancellation happen on demand. The fixture and the stream share one state object: a test queues
 * input or sets write limits there, runs a send or receive to completion on the io_context, then
 * inspects the written bytes and counters. Keyed tests play the far end with a second cipher under
 * the same key, whose frame count has to keep step with the link's. A receive with nothing queued
 * waits indefinitely, so tests queue input, end it, or wrap the receive in a timeout.
 */
#include "libs/trov_common/src/tcp/tcp_link.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "libs/trov_common/src/lib/timing.h"
#include "tests/libs/trov_common/tcp/link_test_util.h"
#include "tests/libs/trov_common/tcp/memory_stream.h"

namespace trov_common::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::MemoryStream;
using testing::MemoryStreamState;
using testing::run_task;
using testing::EndCase;
using testing::outcome;
using testing::WriteMode;

// Bytes a0, a1 and so on up to bf. Each call returns an equal key, which lets a test build the
// link's cipher and the peer's separately.
SessionKey test_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return SessionKey(k);
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class LinkTest : public ::testing::Test {
 protected:
  LinkTest()
      : state_(std::make_shared<MemoryStreamState>()),
        link_(std::make_unique<MemoryStream>(state_),
              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4000)) {}

  NextFrame next() { return run_task(io_, tcp_link_next(link_)); }
  Status send(const Bytes& packet) { return run_task(io_, tcp_link_send_frame(link_, packet)); }

  asio::io_context io_;
  // Must stay declared before link_, whose initializer hands this pointer to the stream.
  std::shared_ptr<MemoryStreamState> state_;
  TcpLink link_;
};

TEST_F(LinkTest, WritesOneFrameAndFlushesThroughShortWrites) {
  // The frame is 6 bytes, so at 3 bytes per write it takes at least two writes. The link has to
  // continue from where the last one stopped, and flush once for the frame, not once per write.
  state_->max_write = 3;
  ASSERT_TRUE(send(bytes_of("hello")));
  EXPECT_EQ(state_->written, (Bytes{0x14, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(state_->flushes, 1);
  EXPECT_EQ(link_.local_addr().port(), 4000);
}

struct WireCase {
  std::size_t packet_size;
  bool keyed;
  Bytes header;
};

class LinkWireTest : public LinkTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(LinkWireTest, FramesAndSealsAsOnTheWire) {
  const WireCase& c = GetParam();
  if (c.keyed) link_.set_cipher(FrameCipher::single_key(test_key()));
  const Bytes packet(c.packet_size, 0x5A);
  ASSERT_TRUE(send(packet));
  // Sealing adds 16 bytes, which can lengthen the header too: 100 bytes become 116, past the 63
  // that fit a one-byte header, hence d1 01.
  const std::size_t payload = c.packet_size + (c.keyed ? 16 : 0);
  ASSERT_EQ(state_->written.size(), c.header.size() + payload);
  EXPECT_EQ(Bytes(state_->written.begin(), state_->written.begin() + c.header.size()), c.header);
  if (c.keyed) {
    FrameCipher peer = FrameCipher::single_key(test_key());
    Bytes frame(state_->written.begin() + c.header.size(), state_->written.end());
    // open() decrypts in place, so afterwards frame holds the plain packet.
    ASSERT_TRUE(peer.open(frame));
    EXPECT_EQ(frame, packet);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LinkWireTest,
                         ::testing::Values(WireCase{5, false, {0x14}}, WireCase{5, true, {0x54}},
                                           WireCase{100, true, {0xD1, 0x01}},
                                           WireCase{0, false, {0x00}}));

class LinkEndOfInputTest : public LinkTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LinkEndOfInputTest, EndsCleanlyOnlyAtAFrameBoundary) {
  // A read never returns bytes from two chunks, so here, unlike over TCP, the splits reach the
  // link exactly as listed. The end shows only once the queue is drained.
  for (const Bytes& chunk : GetParam().chunks) state_->feed(chunk);
  state_->end();
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < GetParam().outcomes.size(); ++i) seen.push_back(outcome(next()));
  EXPECT_EQ(seen, GetParam().outcomes);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkEndOfInputTest, ::testing::ValuesIn(testing::end_of_input_cases()),
                         testing::end_case_name);

// A frame that fails to decrypt costs only itself, whereas a failed read finishes the link for
// good.
TEST_F(LinkTest, ReadErrorIsStickyDecryptionErrorIsNot) {
  link_.set_cipher(FrameCipher::single_key(test_key()));
  FrameCipher peer = FrameCipher::single_key(test_key());
  Bytes damaged = peer.seal(bytes_of("one"));
  damaged[3] ^= 1;
  const Bytes good = peer.seal(bytes_of("two"));
  // 0x4c is 19 << 2: three bytes of text plus the 16-byte tag.
  state_->feed(Bytes{0x4C});
  state_->feed(damaged);
  state_->feed(Bytes{0x4C});
  state_->feed(good);
  // While keyed, an empty frame passes unopened and takes no frame number.
  state_->feed(Bytes{0x00});
  EXPECT_EQ(outcome(next()), "error: decryption error");
  // "two" was sealed as number 2, so it opens only if the damaged frame used up number 1 on the
  // receiving side as well.
  EXPECT_EQ(outcome(next()), "frame: two");
  EXPECT_EQ(outcome(next()), "frame: ");
  EXPECT_EQ(link_.cipher()->recv_seq(), 2u);
  state_->read_error = Error("Connection reset by peer", 104);
  EXPECT_EQ(outcome(next()), "error: Connection reset by peer");
  EXPECT_TRUE(link_.error_seen());
  state_->read_error.reset();
  // A well-formed one-byte frame is now readable, yet the link must still report the end, because
  // it remembers the earlier error.
  state_->feed(Bytes{0x04, 'x'});
  EXPECT_EQ(outcome(next()), "absent");
}

TEST_F(LinkTest, AbandonedReceiveKeepsWhatItRead) {
  // The header 0x10 announces 4 bytes and only 2 follow, so the receive takes all of it and then
  // waits until the timeout cancels it.
  state_->feed(Bytes{0x10, 'w', 'h'});
  auto timed = run_task(io_, lib::with_timeout(30, tcp_link_next(link_)));
  ASSERT_FALSE(timed);
  EXPECT_GE(state_->cancelled_ops, 1);
  // Being cancelled must not count as a read error, or the next receive would report the end
  // instead of resuming.
  EXPECT_FALSE(link_.error_seen());
  state_->feed(bytes_of("ol"));
  EXPECT_EQ(outcome(next()), "frame: whol");
}

// The frames in what the link wrote, cut by the codec.
std::vector<std::string> written_frames(const Bytes& written) {
  bytes_codec::LengthPrefixCodec codec;
  bytes_codec::ByteBuffer buffer;
  buffer.append(written);
  std::vector<std::string> frames;
  while (true) {
    auto frame = bytes_codec::length_prefix_decode(codec, buffer);
    if (!frame || !*frame) break;
    frames.emplace_back((*frame)->as_string_view());
  }
  // Both checks are needed: once a header has been consumed the buffer can be empty while the
  // codec still waits for that payload.
  EXPECT_TRUE(buffer.empty() && !codec.awaited_payload()) << "a partial frame was written";
  return frames;
}

TEST_F(LinkTest, LargeFrameIsWrittenWholeThroughShortWrites) {
  state_->max_write = 3000;
  const Bytes large(20000, 'L');
  ASSERT_TRUE(send(large));
  EXPECT_EQ(written_frames(state_->written), std::vector<std::string>{std::string(20000, 'L')});
}

TEST_F(LinkTest, AbandonedLargeSendIsFinishedBeforeTheNextFrame) {
  // After 5000 bytes the stream stalls, so the 50 ms limit strikes with a frame partly on the
  // wire.
  state_->write_budget = 5000;
  link_.set_send_timeout_ms_for_testing(50);
  const Bytes large(20000, 'L');
  Status first = send(large);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "deadline has elapsed");
  EXPECT_EQ(state_->written.size(), 5000u);
  state_->write_budget = SIZE_MAX;
  // The unsent rest of the large frame has to go out first; otherwise the receiver would take the
  // bytes of "small" as part of the large payload.
  ASSERT_TRUE(send(bytes_of("small")));
  EXPECT_EQ(written_frames(state_->written),
            (std::vector<std::string>{std::string(20000, 'L'), "small"}));
}

// A write that takes zero bytes is reported as a failure, since retrying it could loop without
// progress.
TEST_F(LinkTest, WriteTakingNothingFails) {
  state_->write_mode = WriteMode::AcceptNothing;
  Status sent = send(bytes_of("x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "failed to write frame to transport");
}

TEST_F(LinkTest, StalledWriteEndsAtTheSendLimit) {
  state_->write_mode = WriteMode::Stall;
  link_.set_send_timeout_ms_for_testing(50);
  const auto start = std::chrono::steady_clock::now();
  Status sent = send(bytes_of("x"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "deadline has elapsed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(state_->cancelled_ops, 1) << "the pending write was cancelled";
}

// The counter moves when the frame is sealed, before the write. A number spent on a failed send is
// not reused for different contents under the same key.
TEST_F(LinkTest, FailedWriteStillUsesItsFrameNumber) {
  link_.set_cipher(FrameCipher::single_key(test_key()));
  state_->write_mode = WriteMode::AcceptNothing;
  ASSERT_FALSE(send(bytes_of("lost")));
  EXPECT_EQ(link_.cipher()->send_seq(), 1u);
}

TEST_F(LinkTest, OversizedKeyedPayloadIsRefusedBeforeSealing) {
  link_.set_cipher(FrameCipher::single_key(test_key()));
  // Sealed, this is one byte over the frame limit. The mapping is never touched, so a seal
  // would have to fault its pages in.
  const std::size_t size = (std::size_t{1} << 30) - 16;
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(mapping), size);
  // The refusal has to come from the size alone: 2^30 - 16 plus the tag is exactly 2^30. The
  // counter and the output stay untouched, so the link remains usable.
  Status sent = run_task(io_, tcp_link_send_frame(link_, huge));
  ::munmap(mapping, size);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "Overflow");
  EXPECT_EQ(link_.cipher()->send_seq(), 0u);
  EXPECT_TRUE(state_->written.empty());

  ASSERT_TRUE(send(bytes_of("next")));
  FrameCipher peer = FrameCipher::single_key(test_key());
  // Skips the one-byte header; 4 bytes plus the tag make 20, well within that form.
  Bytes frame(state_->written.begin() + 1, state_->written.end());
  ASSERT_TRUE(peer.open(frame)) << "the next frame carries number 1";
  EXPECT_EQ(frame, bytes_of("next"));
}

// A new cipher starts again at 0, so "b" is sealed as number 1 and a fresh peer opens it. Had the
// count carried on, it would be number 2 and fail to open.
TEST_F(LinkTest, NewCipherRestartsTheCounters) {
  link_.set_cipher(FrameCipher::single_key(test_key()));
  ASSERT_TRUE(send(bytes_of("a")));
  link_.set_cipher(FrameCipher::single_key(test_key()));
  EXPECT_EQ(link_.cipher()->send_seq(), 0u);
  state_->written.clear();
  ASSERT_TRUE(send(bytes_of("b")));
  FrameCipher peer = FrameCipher::single_key(test_key());
  Bytes frame(state_->written.begin() + 1, state_->written.end());
  ASSERT_TRUE(peer.open(frame));
}

}  // namespace
}  // namespace trov_common::tcp
