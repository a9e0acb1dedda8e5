#pragma once

// The receiving half of a framed link without any I/O, so it can be driven by a coroutine
// over a socket or by a plain loop (the fuzzer): the owner reads into read_room(), reports
// what the read gave, and polls for the next outcome. Owned by one task.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "libs/trov_common/src/tcp/frame_cipher.h"

namespace trov_common::tcp {

inline constexpr std::size_t kLinkBufferSize = 8192;
inline constexpr std::string_view kBytesRemaining = "bytes remaining on stream";

// One received frame's payload, opened when keyed. It shares the read buffer's storage, so
// packet decoding can take its byte fields without copying.
using Frame = bytes_codec::Bytes;
// A frame, an error, or none at the end of the stream.
using NextFrame = std::optional<Result<Frame>>;

class FrameReader {
 public:
  FrameReader();

  // The next outcome the buffered bytes allow, opening frames with `cipher` when given; none
  // when more bytes must be read first. After the end of input or a read error every outcome
  // is the end of the stream; a frame that fails to open costs one "decryption error" only.
  std::optional<NextFrame> poll(FrameCipher* cipher);

  // Room for the next read (at least one byte, never past the frame being read).
  std::span<std::uint8_t> read_room();
  // `n` bytes were read into read_room(); 0 means the end of input.
  void commit(std::size_t n);
  // The read failed: the error is returned for the caller to report, and reading stops.
  NextFrame fail_read(Error error);

  bool end_seen() const noexcept { return end_seen_; }
  bool error_seen() const noexcept { return error_seen_; }
  // Bytes held for frames not yet returned, an announced but unread payload not counted.
  std::size_t buffered() const noexcept { return read_buffer_.size(); }
  // Bytes of storage the read buffer holds, for checks on its growth.
  std::size_t buffer_capacity() const noexcept { return read_buffer_.capacity(); }

 private:
  bytes_codec::LengthPrefixCodec codec_;
  bytes_codec::ByteBuffer read_buffer_;
  std::size_t last_frame_size_ = 0;
  bool input_ended_ = false;
  bool end_seen_ = false;
  bool error_seen_ = false;
};

}  // namespace trov_common::tcp
