// Drives the link's receive step with arbitrary bytes in arbitrary chunks, unkeyed or keyed,
// until it yields the end of the stream. In the sealing mode the input's frames are first
// sealed by a sender cipher (one byte optionally damaged) so that opening is exercised too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "libs/trov_common/src/tcp/frame_cipher.h"
#include "libs/trov_common/src/tcp/frame_reader.h"

namespace {

using trov_common::tcp::FrameCipher;
using trov_common::tcp::FrameReader;
using trov_common::tcp::NextFrame;
using trov_common::tcp::SessionKey;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

SessionKey fuzz_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return SessionKey(k);
}

struct Outcome {
  std::vector<std::string> events;  // "f:<bytes>", "e:<text>"
};

std::uint32_t next_random(std::uint32_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed;
}

Outcome drive(const Bytes& input, bool keyed, std::uint32_t seed) {
  FrameReader reader;
  std::optional<FrameCipher> cipher;
  if (keyed) cipher = FrameCipher::single_key(fuzz_key());
  Outcome out;
  std::size_t at = 0;
  bool ended = false;
  bool done = false;
  while (!done) {
    std::optional<NextFrame> step = reader.poll(cipher ? &*cipher : nullptr);
    if (!step) {
      check(!ended);  // once the input has ended every poll has an outcome
      if (at == input.size()) {
        reader.commit(0);
        ended = true;
        continue;
      }
      std::span<std::uint8_t> room = reader.read_room();
      check(!room.empty());
      std::size_t n = std::min(room.size(), input.size() - at);
      if (seed != 0) n = std::min<std::size_t>(n, next_random(seed) % 97 + 1);
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      reader.commit(n);
      at += n;
      // Growth follows the bytes that arrived, not what a header announces.
      // (Geometric growth may take up to four times the live bytes plus the room asked.)
      check(reader.buffer_capacity() <=
            4 * (at + trov_common::bytes_codec::kMaxGrowthPerHeader + 4) +
                trov_common::tcp::kLinkBufferSize);
      continue;
    }
    if (!*step) {
      done = true;
      break;
    }
    if (!**step) {
      const std::string& text = (*step)->error().text();
      check(text == "bytes remaining on stream" || (keyed && text == "decryption error"));
      out.events.push_back("e:" + text);
      if (text == "bytes remaining on stream") {
        check(ended && (reader.error_seen()));
      }
      continue;
    }
    out.events.push_back("f:" + std::string((**step)->as_string_view()));
  }
  check(ended && at == input.size());
  // Sticky: nothing but the end from now on, however often asked.
  for (int i = 0; i < 3; ++i) {
    std::optional<NextFrame> again = reader.poll(cipher ? &*cipher : nullptr);
    check(again && !*again);
  }
  return out;
}

// The input cut into frames by an independent reading of the header rule; what is left over
// is dropped. Each frame is sealed and framed again.
// `damaged` is set to the frame whose payload took the damage, if any.
Bytes seal_frames(const Bytes& input, std::vector<Bytes>& plains, std::size_t damage_at,
                  std::optional<std::size_t>& damaged, bool& header_damaged) {
  std::vector<std::pair<std::size_t, std::size_t>> payloads;  // [start, end) on the wire
  FrameCipher sender = FrameCipher::single_key(fuzz_key());
  Bytes wire;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t header = (input[at] & 3u) + 1;
    if (at + header > input.size()) break;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header; ++i) value |= std::uint32_t{input[at + i]} << (8 * i);
    const std::size_t length = value >> 2;
    if (at + header + length > input.size()) break;
    const Bytes plain(input.begin() + static_cast<std::ptrdiff_t>(at + header),
                      input.begin() + static_cast<std::ptrdiff_t>(at + header + length));
    at += header + length;
    const Bytes sealed = sender.seal(plain);
    auto h = trov_common::bytes_codec::frame_header_for(sealed.size());
    check(h.has_value());
    wire.insert(wire.end(), h->span().begin(), h->span().end());
    payloads.emplace_back(wire.size(), wire.size() + sealed.size());
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    plains.push_back(plain);
  }
  header_damaged = false;
  if (damage_at != 0 && !wire.empty()) {
    const std::size_t pos = damage_at % wire.size();
    wire[pos] ^= 0x20;
    header_damaged = true;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      if (pos >= payloads[i].first && pos < payloads[i].second) {
        damaged = i;
        header_damaged = false;
      }
    }
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint32_t seed = data[1] | 1u;
  const Bytes input(data + 2, data + size);
  const bool keyed = (mode & 1) != 0;
  const bool sealing = (mode & 2) != 0;
  if (!sealing) {
    const Outcome whole = drive(input, keyed, 0);
    const Outcome chunked = drive(input, keyed, seed);
    check(whole.events == chunked.events);
    return 0;
  }
  std::vector<Bytes> plains;
  const std::size_t damage_at = (mode & 4) != 0 ? std::size_t{seed} : 0;
  std::optional<std::size_t> damaged;
  bool header_damaged = false;
  const Bytes wire = seal_frames(input, plains, damage_at, damaged, header_damaged);
  const Outcome got = drive(wire, true, seed);
  // A damaged header changes the framing itself; anything may follow but the checks above.
  if (header_damaged) return 0;
  // A damaged payload costs that one frame; the frames after it still open.
  check(got.events.size() == plains.size());
  for (std::size_t i = 0; i < plains.size(); ++i) {
    const std::string expected = damaged == i
                                     ? std::string("e:decryption error")
                                     : "f:" + std::string(plains[i].begin(), plains[i].end());
    check(got.events[i] == expected);
  }
  return 0;
}
