// Feeds arbitrary bytes to the frame decoder, whole and in random chunks, and round-trips
// every frame it yields through the encoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"

namespace {

using trov_common::bytes_codec::ByteBuffer;
using trov_common::bytes_codec::CodecError;
using trov_common::bytes_codec::LengthPrefixCodec;

using Frames = std::vector<std::vector<std::uint8_t>>;

struct Outcome {
  Frames frames;
  std::optional<CodecError> error;
  // After a failure, the bytes not yet fed plus those still buffered; otherwise the buffered bytes
  // plus the payload length the codec still awaits.
  std::size_t left_over = 0;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Chunk sizes from a small xorshift generator; 0 feeds everything at once.
Outcome decode_all(std::size_t max_payload, bool raw, const std::uint8_t* data, std::size_t size,
                   std::uint32_t seed) {
  // One codec serves all chunks, since it can be awaiting a payload between calls.
  LengthPrefixCodec codec(max_payload, raw);
  ByteBuffer buf;
  Outcome out;
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = size - at;
    // Xorshift never turns a nonzero seed into 0, so chunking stays on. Chunks are 1 to 64 bytes,
    // cut to what remains: seed 1 becomes 270369, which is 33 modulo 64, giving 34 bytes.
    if (seed != 0) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      n = std::min<std::size_t>(n, seed % 64 + 1);
    }
    buf.append(std::span(data + at, n));
    at += n;
    // One chunk can complete several frames, so decoding repeats until the codec asks for more
    // bytes.
    while (true) {
      auto r = trov_common::bytes_codec::length_prefix_decode(codec, buf);
      if (!r) {
        out.error = r.error();
        // The failure repeats and consumes nothing.
        const std::size_t before = buf.size();
        check(!trov_common::bytes_codec::length_prefix_decode(codec, buf).has_value());
        check(buf.size() == before);
        out.left_over = size - at + buf.size();
        return out;
      }
      if (!r->has_value()) break;
      out.frames.push_back((*r)->to_vector());
    }
  }
  out.left_over = buf.size() + codec.awaited_payload().value_or(0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  // Setting the low bit keeps the seed from being 0, which would mean no chunking. Bytes 6 and 7
  // therefore give the same chunks.
  const std::uint32_t seed = data[1] | 1u;
  data += 2;
  size -= 2;
  const bool raw = (mode & 0x80) != 0;
  // With bit 0x40 set, the low six bits times 4 give a limit of 0 to 252 bytes: mode 0x45 allows
  // 20.
  const std::size_t max_payload =
      (mode & 0x40) != 0 ? std::size_t{mode & 0x3Fu} * 4 : trov_common::bytes_codec::kNoMaximum;

  const Outcome whole = decode_all(max_payload, raw, data, size, 0);
  const Outcome chunked = decode_all(max_payload, raw, data, size, seed);
  if (raw) {
    // Raw frames are whatever was buffered: together they are the input.
    for (const Outcome* o : {&whole, &chunked}) {
      // Raw frame boundaries follow the chunks, so only the joined bytes can be compared.
      std::vector<std::uint8_t> joined;
      for (const auto& f : o->frames) joined.insert(joined.end(), f.begin(), f.end());
      check(joined == std::vector<std::uint8_t>(data, data + size));
      check(!o->error.has_value());
    }
    return 0;
  }
  // Where the input is cut must not change the frames or the error.
  check(whole.frames == chunked.frames);
  check(whole.error == chunked.error);
  if (!whole.error) check(whole.left_over == chunked.left_over);

  for (const auto& frame : whole.frames) {
    check(frame.size() <= max_payload);
    LengthPrefixCodec codec;
    ByteBuffer wire;
    check(trov_common::bytes_codec::length_prefix_encode(codec, frame, wire).has_value());
    const std::size_t header = wire.size() - frame.size();
    // The low two bits of the first byte hold the header length less one, leaving 6, 14, 22 or 30
    // bits for the size. A 100-byte frame exceeds 63, so it takes 2 header bytes and those bits
    // read 1.
    const std::size_t expected_header = frame.size() < 64        ? 1
                                        : frame.size() < 16384   ? 2
                                        : frame.size() < 4194304 ? 3
                                                                 : 4;
    check(header == expected_header);
    check((wire[0] & 3u) + 1 == header);
    auto back = trov_common::bytes_codec::length_prefix_decode(codec, wire);
    check(back.has_value() && back->has_value());
    check((*back)->to_vector() == frame);
    // Decoding must consume exactly the header and payload that were written.
    check(wire.empty());
  }
  return 0;
}
