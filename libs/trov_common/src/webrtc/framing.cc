#include "libs/trov_common/src/webrtc/framing.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

namespace trov_common::webrtc {

std::size_t fragment_count(std::size_t length) noexcept {
  return length == 0 ? 1 : (length + FRAGMENT_PAYLOAD_MAX - 1) / FRAGMENT_PAYLOAD_MAX;
}

std::vector<std::uint8_t> build_fragment(std::span<const std::uint8_t> payload,
                                         std::size_t offset) {
  const std::size_t length = payload.size();
  const std::size_t end = std::min(offset + FRAGMENT_PAYLOAD_MAX, length);
  std::vector<std::uint8_t> message(end - offset + 1);
  message[0] = offset + FRAGMENT_PAYLOAD_MAX < length ? FRAG_MORE : FRAG_END;
  if (end > offset) std::memcpy(message.data() + 1, payload.data() + offset, end - offset);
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
  if (flag == FRAG_MORE && n == 1) {
    fault = "FRAG_MORE fragment carries no payload";
  } else if (flag > FRAG_MORE) {
    fault = fmt::format("fragment header {} is neither FRAG_END nor FRAG_MORE", flag);
  }
  if (fault) {
    state.read_buf.advance(n);
    state.pending = bytes_codec::ByteBuffer();
    return fail(fmt::format("WebRTC {}", *fault));
  }
  if (state.pending.size() > max_frame || n - 1 > max_frame - state.pending.size()) {
    state.read_buf.advance(n);
    state.pending = bytes_codec::ByteBuffer();
    return fail("WebRTC reassembled message exceeded maximum frame size");
  }
  if (flag == FRAG_MORE) {
    state.pending.append(message.subspan(1));
    state.read_buf.advance(n);
    return std::nullopt;
  }
  if (state.pending.empty()) {
    // A message of one piece leaves without a copy: it shares read_buf's storage.
    state.read_buf.advance(1);
    return state.read_buf.split_to(n - 1);
  }
  state.pending.append(message.subspan(1));
  state.read_buf.advance(n);
  bytes_codec::Bytes whole = state.pending.split_to(state.pending.size());
  state.pending = bytes_codec::ByteBuffer();
  return whole;
}

}  // namespace trov_common::webrtc
