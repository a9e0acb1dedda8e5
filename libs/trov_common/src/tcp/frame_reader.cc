#include "libs/trov_common/src/tcp/frame_reader.h"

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
    Frame frame((*decoded)->data(), (*decoded)->data() + (*decoded)->size());
    if (cipher != nullptr) {
      if (Status opened = cipher->open(frame); !opened) {
        return NextFrame(tl::unexpected(std::move(opened.error())));
      }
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

std::span<std::uint8_t> FrameReader::read_room() { return read_buffer_.prepare(1); }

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
