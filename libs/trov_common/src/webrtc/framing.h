#pragma once

// The fragment framing of the WebRTC link: each data-channel message is one flag byte
// (FRAG_MORE or FRAG_END) and at most 60000 bytes of one link message. Plain functions over
// the receive buffers; the link's coroutines call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/bytes_codec/byte_buffer.h"

namespace trov_common::webrtc {

inline constexpr std::uint8_t FRAG_END = 0;
inline constexpr std::uint8_t FRAG_MORE = 1;
inline constexpr std::size_t FRAGMENT_PAYLOAD_MAX = 60000;
// The TCP link's frame bound: the largest payload a length-prefix header can carry.
inline constexpr std::size_t MAX_FRAME_SIZE = 0x3FFFFFFF;
inline constexpr std::size_t READ_WINDOW = 65536;
inline constexpr std::size_t READ_BUFFER_SIZE = 262144;

// The pieces of a message whose last piece has not come, kept as they were read and joined
// once, into a buffer of the message's size, when it is complete.
class PendingPieces {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void append(bytes_codec::Bytes piece);
  // The pieces joined; leaves this empty.
  bytes_codec::Bytes take();
  void clear() noexcept;

 private:
  std::vector<bytes_codec::Bytes> pieces_;
  std::size_t size_ = 0;
};

// The receive buffers of one link.
struct RecvState {
  PendingPieces pending;
  bytes_codec::ByteBuffer read_buf;  // each data-channel message lands at its front
};

// The number of data-channel messages a link message of `length` bytes takes.
std::size_t fragment_count(std::size_t length) noexcept;

// The data-channel message holding the piece of `payload` that starts at `offset`: the flag,
// then up to FRAGMENT_PAYLOAD_MAX bytes, in a buffer of exactly that size.
std::vector<std::uint8_t> build_fragment(std::span<const std::uint8_t> payload, std::size_t offset);

// The READ_WINDOW bytes of `read_buf` the next data-channel message is read into. Allocates
// READ_BUFFER_SIZE bytes only when less than a window is left.
std::span<std::uint8_t> read_window(RecvState& state);

// Takes the data-channel message of `n` bytes (n >= 1) just read into the window: none when it
// was a FRAG_MORE piece kept in `pending`, the link message after its FRAG_END piece, or the
// fault ("WebRTC ..."), which clears `pending`. The bytes always leave `read_buf`.
Result<std::optional<bytes_codec::Bytes>> take_fragment(RecvState& state, std::size_t n,
                                                        std::size_t max_frame);

}  // namespace trov_common::webrtc
