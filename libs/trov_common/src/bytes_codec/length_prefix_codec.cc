/*
 * Turns payloads into length-prefixed frames and back. Decoding has two stages joined by the
 * codec's awaited length: a complete header is read and removed, then the payload is cut once
 * enough bytes are there, in the same call or a later one. Raw mode skips both stages and hands
 * over whatever is buffered. Encoding changes nothing in the codec and only appends to the buffer.
 */
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"

#include <algorithm>

namespace trov_common::bytes_codec {

tl::expected<FrameHeader, CodecError> frame_header_for(std::uint64_t payload_length) {
  if (payload_length > kMaxFramePayload) {
    return tl::unexpected(CodecError{CodecErrorKind::InvalidInput, "Overflow"});
  }
  FrameHeader header;
  header.size = payload_length <= 0x3F       ? 1
                : payload_length <= 0x3FFF   ? 2
                : payload_length <= 0x3FFFFF ? 3
                                             : 4;
  // A 100-byte payload needs two header bytes: (100 << 2) | 1 is 0x191, written as 91 01. The
  // longest length allowed, 2^30 - 1, still fits 32 bits after the shift.
  const auto value = static_cast<std::uint32_t>((payload_length << 2) | (header.size - 1));
  for (std::size_t i = 0; i < header.size; ++i) {
    header.bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return header;
}

tl::expected<std::optional<Bytes>, CodecError> length_prefix_decode(LengthPrefixCodec& codec,
                                                                    ByteBuffer& buffer) {
  if (codec.raw_) {
    if (buffer.empty()) return std::nullopt;
    return buffer.split_to(buffer.size());
  }
  if (!codec.awaited_) {
    if (buffer.empty()) return std::nullopt;
    // The low byte comes first, so the first byte alone tells the header's size. A partial header
    // stays in the buffer and is looked at again on the next call.
    const std::size_t header_size = (buffer[0] & 3u) + 1;
    if (buffer.size() < header_size) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header_size; ++i) {
      value |= static_cast<std::uint32_t>(buffer[i]) << (8 * i);
    }
    const std::size_t length = value >> 2;
    if (length > codec.max_payload_) {
      return tl::unexpected(CodecError{CodecErrorKind::InvalidData, "Too big packet"});
    }
    buffer.advance(header_size);
    const std::size_t missing = length > buffer.size() ? length - buffer.size() : 0;
    // Grow for at most a bounded part of what the header announces; the rest of a large
    // payload is room the reads make as it arrives.
    const std::size_t room = std::min(missing, kMaxGrowthPerHeader);
    if (buffer.spare_capacity() < room) buffer.reserve(room);
    // Remembered because the header is now gone from the buffer. Zero is a real length here: it
    // yields a present but empty frame, whereas nullopt means that more bytes are needed.
    codec.awaited_ = length;
  }
  if (buffer.size() < *codec.awaited_) return std::nullopt;
  Bytes frame = buffer.split_to(*codec.awaited_);
  // Back to awaiting a header; otherwise the next frame's header would be cut as payload.
  codec.awaited_.reset();
  return frame;
}

tl::expected<void, CodecError> length_prefix_encode(const LengthPrefixCodec& codec,
                                                    std::span<const std::uint8_t> payload,
                                                    ByteBuffer& buffer) {
  if (codec.raw()) {
    buffer.append(payload);
    return {};
  }
  auto header = frame_header_for(payload.size());
  if (!header) return tl::unexpected(std::move(header.error()));
  buffer.prepare(header->size + payload.size());  // one growth step for both parts
  buffer.append(header->span());
  buffer.append(payload);
  return {};
}

tl::expected<void, CodecError> length_prefix_encode(const LengthPrefixCodec& codec,
                                                    std::string_view payload, ByteBuffer& buffer) {
  return length_prefix_encode(
      codec, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
      buffer);
}

}  // namespace trov_common::bytes_codec
