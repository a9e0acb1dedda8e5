#include "libs/trov_common/src/tcp/frame_reader.h"

#include <algorithm>

namespace trov_common::tcp {

FrameReader::FrameReader() : read_buffer_(kLinkBufferSize) {}

std::optional<NextFrame> FrameReader::poll(FrameCipher* cipher) {
  if (end_seen_ || error_seen_) return NextFrame{};
  auto decoded = bytes_codec::length_prefix_decode(codec_, read_buffer_);
  if (!decoded) {
    // Only a maximum below the codec's own field bound refuses a header; the link sets none.
    error_seen_ = true;
    return NextFrame(fail(decoded.error().message));
  }
  if (*decoded) {
    Frame frame = std::move(**decoded);
    last_frame_size_ = frame.size();
    if (cipher != nullptr) {
      // The cut bytes are this frame's alone (the buffer writes nowhere before its read
      // offset while a cut frame refers to its storage, which is not const), so the frame is
      // opened where it lies.
      const std::span<std::uint8_t> sealed(const_cast<std::uint8_t*>(frame.data()), frame.size());
      Result<std::size_t> opened = cipher->open(sealed);
      if (!opened) return NextFrame(tl::unexpected(std::move(opened.error())));
      frame = frame.slice(0, *opened);
    }
    return NextFrame(std::move(frame));
  }
  if (!input_ended_) return std::nullopt;
  // A header already taken off the buffer still counts as part of a frame.
  if (read_buffer_.empty() && !codec_.awaited_payload()) {
    end_seen_ = true;
    return NextFrame{};
  }
  error_seen_ = true;
  return NextFrame(fail(std::string(kBytesRemaining)));
}

std::span<std::uint8_t> FrameReader::read_room() {
  if (const std::optional<std::size_t> awaited = codec_.awaited_payload()) {
    // The rest of this frame and no more, so a large frame ends at the end of the buffered
    // bytes and the buffer starts empty again: nothing is ever moved or copied to make room.
    const std::size_t rest = *awaited - read_buffer_.size();
    const std::span<std::uint8_t> room =
        read_buffer_.prepare(std::min(rest, bytes_codec::kMaxGrowthPerHeader));
    return room.first(std::min(room.size(), rest));
  }
  // Awaiting a header: room for one more frame like the last one with its header (which the
  // decoder's own exact growth would leave a few bytes short of), and a read of no more than
  // that, so a run of equal frames is read a frame at a time and never moved; small frames
  // are still read many at once.
  const std::size_t like_last = std::min(last_frame_size_, bytes_codec::kMaxGrowthPerHeader) + 4;
  const std::span<std::uint8_t> room = read_buffer_.prepare(like_last);
  return room.first(std::min(room.size(), std::max(like_last, kLinkBufferSize)));
}

void FrameReader::commit(std::size_t n) {
  if (n == 0) {
    input_ended_ = true;
    return;
  }
  read_buffer_.commit(n);
}

NextFrame FrameReader::fail_read(Error error) {
  error_seen_ = true;
  return NextFrame(tl::unexpected(std::move(error)));
}

}  // namespace trov_common::tcp
