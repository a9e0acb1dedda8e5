/*
 * Splits a link message into fragments of one flag byte and up to FRAGMENT_PAYLOAD_MAX payload
 * bytes, and joins received fragments again. To receive, a caller reads into read_window and
 * passes the byte count to take_fragment, which keeps FRAG_MORE pieces in the state's pending list
 * until a FRAG_END piece completes the message. A fault drops both the fragment and the pieces
 * kept so far.
 */
#include "libs/trov_common/src/webrtc/framing.h"

#include <algorithm>
#include <cstddef>

#include <fmt/core.h>

namespace trov_common::webrtc {

void PendingPieces::append(bytes_codec::Bytes piece) {
  size_ += piece.size();
  pieces_.push_back(std::move(piece));
}

bytes_codec::Bytes PendingPieces::take() {
  bytes_codec::ByteBuffer whole(size_);
  for (const bytes_codec::Bytes& piece : pieces_) whole.append(piece.span());
  clear();
  return whole.split_to(whole.size());
}

void PendingPieces::clear() noexcept {
  pieces_.clear();
  size_ = 0;
}

std::size_t fragment_count(std::size_t length) noexcept {
  // An empty message still takes one fragment, to carry its flag; 60000 bytes take 1 and 60001
  // take 2.
  return length == 0 ? 1 : (length + FRAGMENT_PAYLOAD_MAX - 1) / FRAGMENT_PAYLOAD_MAX;
}

std::vector<std::uint8_t> build_fragment(std::span<const std::uint8_t> payload,
                                         std::size_t offset) {
  const std::size_t length = payload.size();
  const std::size_t end = std::min(offset + FRAGMENT_PAYLOAD_MAX, length);
  std::vector<std::uint8_t> message;
  message.reserve(end - offset + 1);
  // A payload of exactly 60000 bytes at offset 0 is FRAG_END, since 60000 is not below its length.
  message.push_back(offset + FRAGMENT_PAYLOAD_MAX < length ? FRAG_MORE : FRAG_END);
  message.insert(message.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                 payload.begin() + static_cast<std::ptrdiff_t>(end));
  return message;
}

std::span<std::uint8_t> read_window(RecvState& state) {
  if (state.read_buf.spare_capacity() < READ_WINDOW) state.read_buf.reserve(READ_BUFFER_SIZE);
  return state.read_buf.prepare(READ_WINDOW).first(READ_WINDOW);
}

Result<std::optional<bytes_codec::Bytes>> take_fragment(RecvState& state, std::size_t n,
                                                        std::size_t max_frame) {
  const std::span<const std::uint8_t> message = state.read_buf.readable().first(n);
  const std::uint8_t flag = message[0];
  std::optional<std::string> fault;
  // An empty piece would sit in pending unseen, as empty() looks at the byte count only.
  if (flag == FRAG_MORE && n == 1) {
    fault = "FRAG_MORE fragment carries no payload";
  } else if (flag > FRAG_MORE) {
    fault = fmt::format("fragment header {} is neither FRAG_END nor FRAG_MORE", flag);
  }
  if (fault) {
    state.read_buf.advance(n);
    state.pending.clear();
    return fail(fmt::format("WebRTC {}", *fault));
  }
  // The first test keeps the subtraction from wrapping; n - 1 leaves out the flag byte.
  if (state.pending.size() > max_frame || n - 1 > max_frame - state.pending.size()) {
    state.read_buf.advance(n);
    state.pending.clear();
    return fail("WebRTC reassembled message exceeded maximum frame size");
  }
  // Pieces leave read_buf without a copy; only a message of several is copied, once.
  state.read_buf.advance(1);
  bytes_codec::Bytes piece = state.read_buf.split_to(n - 1);
  if (flag == FRAG_MORE) {
    state.pending.append(std::move(piece));
    return std::nullopt;
  }
  if (state.pending.empty()) return piece;
  state.pending.append(std::move(piece));
  return state.pending.take();
}

}  // namespace trov_common::webrtc
