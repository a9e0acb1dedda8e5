#pragma once

// Frames of a byte stream: a 1-4 byte little-endian header whose low 2 bits give the header
// length minus 1 and whose other bits give the payload length, then the payload. Performs no
// I/O: the owner appends received bytes to its read buffer and decodes until nothing comes,
// and sends what encoding appends to its write buffer. Owned by one task; not thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "libs/trov_common/src/bytes_codec/byte_buffer.h"

namespace trov_common::bytes_codec {

inline constexpr std::size_t kMaxFramePayload = (std::size_t{1} << 30) - 1;
// A header never makes the read buffer grow by more than this at once.
inline constexpr std::size_t kMaxGrowthPerHeader = 256 * 1024;
inline constexpr std::size_t kNoMaximum = std::numeric_limits<std::size_t>::max();

// Reported like a failed read or write: a kind and a text.
enum class CodecErrorKind { InvalidData, InvalidInput };

struct CodecError {
  CodecErrorKind kind;
  std::string message;  // "Too big packet" or "Overflow"
  bool operator==(const CodecError&) const = default;
};

// The shortest header for a payload of `payload_length` bytes.
struct FrameHeader {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const noexcept { return {bytes.data(), size}; }
};
// Fails with "Overflow" (invalid input) above kMaxFramePayload.
tl::expected<FrameHeader, CodecError> frame_header_for(std::uint64_t payload_length);

class LengthPrefixCodec {
 public:
  // Awaits a header; a longer announced payload than `max_payload` is refused.
  explicit LengthPrefixCodec(std::size_t max_payload = kNoMaximum, bool raw = false) noexcept
      : max_payload_(max_payload), raw_(raw) {}

  // The payload length the codec is waiting for, once its header has been consumed.
  std::optional<std::size_t> awaited_payload() const noexcept { return awaited_; }
  bool raw() const noexcept { return raw_; }

 private:
  friend tl::expected<std::optional<Bytes>, CodecError> length_prefix_decode(
      LengthPrefixCodec& codec, ByteBuffer& read_buffer);

  std::size_t max_payload_;
  bool raw_;
  std::optional<std::size_t> awaited_;  // empty: awaiting a header
};

// Cuts the next frame's payload off the front of `read_buffer`, or yields nothing until more
// bytes arrive. "Too big packet" (invalid data) consumes nothing and repeats on every call.
tl::expected<std::optional<Bytes>, CodecError> length_prefix_decode(LengthPrefixCodec& codec,
                                                                    ByteBuffer& read_buffer);

// Appends the header and `payload` to `write_buffer` (the payload alone in raw mode).
// "Overflow" (invalid input) appends nothing.
tl::expected<void, CodecError> length_prefix_encode(const LengthPrefixCodec& codec,
                                                    std::span<const std::uint8_t> payload,
                                                    ByteBuffer& write_buffer);
tl::expected<void, CodecError> length_prefix_encode(const LengthPrefixCodec& codec,
                                                    std::string_view payload,
                                                    ByteBuffer& write_buffer);

}  // namespace trov_common::bytes_codec
