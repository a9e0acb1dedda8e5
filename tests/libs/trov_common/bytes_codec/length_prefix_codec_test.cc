/*
 * Pins down the wire format of the length-prefix codec and how it handles its buffers. A frame is
 * a little-endian header of one to four bytes and then the payload; the two low bits of the first
 * byte give the header's length less one, and the other bits hold the payload's length. Decoding
 * has two stages joined by state in the codec: a complete header is consumed and its length
 * remembered, then the frame is cut off once its bytes have arrived. Later tests cover growth
 * limits, raw mode and frames that share storage with the buffer.
 */
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trov_common::bytes_codec {
namespace {

using ::testing::ElementsAreArray;

// Gives 7, 138, 13 and so on, modulo 256. As 131 is odd, all 256 byte values come up before the
// sequence repeats, so a payload shifted by a few bytes does not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

std::vector<std::uint8_t> contents(const ByteBuffer& b) {
  return {b.readable().begin(), b.readable().end()};
}

// Decodes once and expects nothing yet.
void expect_nothing(LengthPrefixCodec& codec, ByteBuffer& buf) {
  // The result has two layers: an error outside, and inside an optional that is empty while bytes
  // are still missing. ASSERT_TRUE returns from this helper alone, so the calling test goes on
  // after a failure.
  auto r = length_prefix_decode(codec, buf);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->has_value());
}

// ASSERT_TRUE needs a void function, so this one records a failure and returns an empty Bytes,
// which spares the caller from dereferencing a frame that is not there.
Bytes expect_frame(LengthPrefixCodec& codec, ByteBuffer& buf) {
  auto r = length_prefix_decode(codec, buf);
  EXPECT_TRUE(r.has_value() && r->has_value());
  return r.has_value() && r->has_value() ? **r : Bytes();
}

struct WorkedValue {
  std::uint64_t length;
  std::vector<std::uint8_t> header;  // empty: "Overflow"
};

class WorkedValueTest : public ::testing::TestWithParam<WorkedValue> {};

TEST_P(WorkedValueTest, HeaderEncodingAndRoundTrip) {
  const WorkedValue& c = GetParam();
  auto header = frame_header_for(c.length);
  if (c.header.empty()) {
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error(), (CodecError{CodecErrorKind::InvalidInput, "Overflow"}));
    return;
  }
  ASSERT_TRUE(header.has_value());
  EXPECT_THAT(header->span(), ElementsAreArray(c.header));

  // The header alone: the decoder consumes it and waits for exactly that many bytes.
  LengthPrefixCodec codec;
  ByteBuffer in;
  in.append(header->span());
  // With length 0 there is no payload to wait for: the header alone yields an empty frame at once,
  // and there is no waiting state to look at.
  if (c.length == 0) {
    EXPECT_TRUE(expect_frame(codec, in).empty());
  } else {
    expect_nothing(codec, in);
    EXPECT_EQ(codec.awaited_payload(), c.length);
  }
  EXPECT_TRUE(in.empty());

  if (c.length > 4'194'304) return;  // the header is the whole point; spare the gigabyte
  const auto payload = pattern(static_cast<std::size_t>(c.length));
  ByteBuffer wire;
  ASSERT_TRUE(length_prefix_encode(LengthPrefixCodec(), payload, wire).has_value());
  ASSERT_EQ(wire.size(), c.header.size() + payload.size());
  EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), wire.data()));
  LengthPrefixCodec decoder;
  EXPECT_EQ(expect_frame(decoder, wire).to_vector(), payload);
  EXPECT_TRUE(wire.empty());
  expect_nothing(decoder, wire);
}

// The lengths lie on both sides of each header size. 63 << 2 is 0xFC and fits one byte, while 64
// << 2 | 1 is 0x0101 and needs two. Four bytes leave 30 bits for the length, so 1'073'741'823 is
// the largest that can be written and the next value overflows.
INSTANTIATE_TEST_SUITE_P(
    Codec, WorkedValueTest,
    ::testing::Values(WorkedValue{0, {0x00}}, WorkedValue{5, {0x14}}, WorkedValue{63, {0xFC}},
                      WorkedValue{64, {0x01, 0x01}}, WorkedValue{100, {0x91, 0x01}},
                      WorkedValue{16'383, {0xFD, 0xFF}}, WorkedValue{16'384, {0x02, 0x00, 0x01}},
                      WorkedValue{4'194'303, {0xFE, 0xFF, 0xFF}},
                      WorkedValue{4'194'304, {0x03, 0x00, 0x00, 0x01}},
                      WorkedValue{1'073'741'823, {0xFF, 0xFF, 0xFF, 0xFF}},
                      WorkedValue{1'073'741'824, {}}, WorkedValue{~std::uint64_t{0}, {}}));

TEST(LengthPrefixCodecTest, EncodeOfTooLongPayloadAppendsNothing) {
  // Address space only: encode must refuse before touching a byte of it.
  const std::size_t size = kMaxFramePayload + 1;
  void* mem = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ByteBuffer out;
  out.append(std::string_view("keep"));
  auto r = length_prefix_encode(LengthPrefixCodec(),
                                std::span(static_cast<const std::uint8_t*>(mem), size), out);
  ::munmap(mem, size);
  // The mapping is already gone by now, so an assertion that ends the test early does not leak it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (CodecError{CodecErrorKind::InvalidInput, "Overflow"}));
  // These are the four bytes of "keep": a refused payload must not leave a header behind in the
  // output.
  EXPECT_EQ(out.size(), 4u);
}

TEST(LengthPrefixCodecTest, BytesArrivingOneAtATime) {
  const auto payload = pattern(20'000);  // 3-byte header
  ByteBuffer wire;
  ASSERT_TRUE(length_prefix_encode(LengthPrefixCodec(), payload, wire).has_value());
  ASSERT_EQ(wire.size(), 3 + payload.size());
  const auto bytes = contents(wire);

  LengthPrefixCodec codec;
  ByteBuffer in;
  // Stops one byte short of the end, so that each step here must yield nothing. The last byte
  // follows after the loop and completes the frame.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    in.append(std::span(&bytes[i], 1));
    expect_nothing(codec, in);
    // Bytes 1 and 2 leave the three-byte header incomplete, so they stay in the buffer. The third
    // byte completes it, and from then on the codec holds the length 20'000 while the payload
    // gathers.
    if (i < 2) {
      EXPECT_FALSE(codec.awaited_payload().has_value()) << "after byte " << i + 1;
      EXPECT_EQ(in.size(), i + 1) << "a partial header is not consumed";
    } else {
      EXPECT_EQ(codec.awaited_payload(), payload.size()) << "after byte " << i + 1;
    }
  }
  in.append(std::span(&bytes.back(), 1));
  EXPECT_EQ(expect_frame(codec, in).to_vector(), payload);
  // Handing out the frame clears the awaited length; otherwise the next header would be taken for
  // payload.
  EXPECT_FALSE(codec.awaited_payload().has_value());
}

// Frames carry no separator, so the first decode must stop at its own last byte and leave the
// second header untouched.
TEST(LengthPrefixCodecTest, TwoFramesInOneBuffer) {
  LengthPrefixCodec codec;
  ByteBuffer buf;
  ASSERT_TRUE(length_prefix_encode(codec, std::string_view("first frame"), buf).has_value());
  ASSERT_TRUE(length_prefix_encode(codec, std::string_view("second"), buf).has_value());
  EXPECT_EQ(expect_frame(codec, buf).as_string_view(), "first frame");
  EXPECT_EQ(expect_frame(codec, buf).as_string_view(), "second");
  expect_nothing(codec, buf);
}

struct LongHeaderCase {
  std::vector<std::uint8_t> wire;
  std::string payload;
};

class NonMinimalHeaderTest : public ::testing::TestWithParam<LongHeaderCase> {};

// A header may be longer than its length requires. In 0x16 the low bits are 2, which means three
// header bytes, and 0x16 >> 2 is 5, the size of "hello". Likewise 0x2B means four bytes and a
// length of 10.
TEST_P(NonMinimalHeaderTest, Decodes) {
  LengthPrefixCodec codec;
  ByteBuffer buf;
  buf.append(GetParam().wire);
  EXPECT_EQ(expect_frame(codec, buf).as_string_view(), GetParam().payload);
  EXPECT_TRUE(buf.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codec, NonMinimalHeaderTest,
    ::testing::Values(
        LongHeaderCase{{0x07, 0x00, 0x00, 0x00, 'x'}, "x"}, LongHeaderCase{{0x01, 0x00}, ""},
        LongHeaderCase{{0x16, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}, "hello"},
        LongHeaderCase{{0x2B, 0x00, 0x00, 0x00, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'},
                       "0123456789"}));

// An announced length is no proof that the bytes will come, so a header alone may enlarge the
// buffer by kMaxGrowthPerHeader at most, and the rest of the room is made as data arrives.
TEST(LengthPrefixCodecTest, LargeAnnouncementGrowsBufferByAtMostTheCap) {
  constexpr std::size_t kAnnounced = 1'000'000;
  const auto payload = pattern(kAnnounced);
  ByteBuffer wire;
  ASSERT_TRUE(length_prefix_encode(LengthPrefixCodec(), payload, wire).has_value());
  const auto bytes = contents(wire);

  LengthPrefixCodec codec;
  ByteBuffer in;
  // A length of 1'000'000 takes a three-byte header; ten payload bytes come with it and must
  // remain after the header is consumed.
  in.append(std::span(bytes.data(), 3 + 10));
  const std::size_t capacity_before = in.capacity();
  expect_nothing(codec, in);
  EXPECT_EQ(in.size(), 10u);
  EXPECT_GE(in.spare_capacity(), kMaxGrowthPerHeader);
  // Together with the check above this demands exactly the cap as spare room, not just no more
  // than it.
  EXPECT_LE(in.spare_capacity(), kMaxGrowthPerHeader);
  EXPECT_LE(in.capacity() - capacity_before, kMaxGrowthPerHeader);

  // The rest arrives as a socket would deliver it.
  std::size_t at = 13;
  while (at < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(8192, bytes.size() - at);
    // prepare hands out writable room and commit makes the first n bytes of it readable, so the
    // copy has to come between the two.
    auto room = in.prepare(n);
    std::memcpy(room.data(), bytes.data() + at, n);
    in.commit(n);
    at += n;
    // Skipped after the last piece, because that decode would take the complete frame which
    // expect_frame needs below.
    if (at < bytes.size()) expect_nothing(codec, in);
  }
  EXPECT_EQ(expect_frame(codec, in).to_vector(), payload);
}

TEST(LengthPrefixCodecTest, LargeAnnouncementWithEnoughRoomDoesNotGrow) {
  ByteBuffer in(600'000);
  const auto header = frame_header_for(1'000'000).value();
  in.append(header.span());
  LengthPrefixCodec codec;
  expect_nothing(codec, in);
  // The buffer is smaller than the announced frame and still must not grow: the room it has
  // already counts as enough for the moment.
  EXPECT_EQ(in.capacity(), 600'000u);
}

// The limit is inclusive: an announced 100 is accepted by a codec limited to 100, and 101 is
// refused.
TEST(LengthPrefixCodecTest, TooBigPacketLeavesHeaderAndStateAlone) {
  LengthPrefixCodec codec(100);
  ByteBuffer ok;
  ok.append(frame_header_for(100).value().span());
  expect_nothing(codec, ok);
  EXPECT_EQ(codec.awaited_payload(), 100u);

  LengthPrefixCodec limited(100);
  ByteBuffer buf;
  buf.append(frame_header_for(101).value().span());
  buf.append(std::string_view("abc"));
  const auto before = contents(buf);
  // The second call must fail just like the first, which holds only if the refused header is
  // neither consumed nor remembered.
  for (int call = 0; call < 2; ++call) {
    auto r = length_prefix_decode(limited, buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (CodecError{CodecErrorKind::InvalidData, "Too big packet"}));
    EXPECT_EQ(contents(buf), before);
    EXPECT_FALSE(limited.awaited_payload().has_value());
  }
}

// Raw mode has no frame boundaries: two encodes come back as one piece, and the leading 0x05 is
// data, not a header. An empty buffer yields nothing rather than an empty frame.
TEST(LengthPrefixCodecTest, RawModePassesBytesThrough) {
  LengthPrefixCodec raw(kNoMaximum, /*raw=*/true);
  ByteBuffer buf;
  expect_nothing(raw, buf);
  ASSERT_TRUE(length_prefix_encode(raw, std::string_view("\x05no header"), buf).has_value());
  ASSERT_TRUE(length_prefix_encode(raw, std::string_view("+more"), buf).has_value());
  EXPECT_EQ(expect_frame(raw, buf).as_string_view(), "\x05no header+more");
  EXPECT_TRUE(buf.empty());
  expect_nothing(raw, buf);
}

// Cutting moves the start of the buffer and not its bytes: "payload" stays six bytes after the old
// start, and the capacity is still reported in full.
TEST(ByteBufferTest, CuttingTheFrontLeavesTheRestInPlace) {
  ByteBuffer buf;
  buf.append(std::string_view("headerpayload"));
  const std::uint8_t* rest = buf.data() + 6;
  const std::size_t capacity = buf.capacity();
  EXPECT_EQ(buf.split_to(6).as_string_view(), "header");
  EXPECT_EQ(buf.data(), rest);
  EXPECT_EQ(buf.capacity(), capacity);
}

TEST(ByteBufferTest, CutFramesSurviveLaterGrowthAndReuse) {
  // Frames share the buffer's storage; later appends must neither move bytes under them nor
  // write over them, whether or not the buffer must grow.
  LengthPrefixCodec codec;
  ByteBuffer buf;
  // Each kept frame is paired with its own copy of the expected bytes, and they are compared after
  // all appends are done.
  std::vector<std::pair<Bytes, std::vector<std::uint8_t>>> held;
  for (std::size_t round = 0; round < 50; ++round) {
    // Sizes jump about between 1 and 200: round 0 gives 1, round 1 gives 38, and round 6 gives 222
    // % 200 + 1 = 23.
    const auto payload = pattern(round * 37 % 200 + 1);
    ByteBuffer one;
    ASSERT_TRUE(length_prefix_encode(codec, payload, one).has_value());
    buf.append(one.readable());
    Bytes frame = expect_frame(codec, buf);
    if (round % 3 == 0) held.emplace_back(frame, payload);  // others are dropped at once
  }
  for (const auto& [frame, payload] : held) EXPECT_EQ(frame.to_vector(), payload);

  // Once every frame is dropped the buffer reuses its storage from the start.
  held.clear();
  buf.append(std::string_view("x"));
  const std::size_t capacity = buf.capacity();
  // One byte is in use, so capacity - 1 more fit only if the storage is used from its very start.
  // Otherwise the buffer would have to grow and the capacity check below would fail.
  auto room = buf.prepare(capacity - 1);
  EXPECT_GE(room.size(), capacity - 1);
  EXPECT_EQ(buf.capacity(), capacity);
  EXPECT_EQ(buf[0], 'x');
}

}  // namespace
}  // namespace trov_common::bytes_codec
