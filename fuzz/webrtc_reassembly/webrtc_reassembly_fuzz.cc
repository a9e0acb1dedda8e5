// Cuts arbitrary bytes into data-channel messages and passes each through the receive step
// of the WebRTC link, with a small frame bound from the first byte. A model kept here says
// what each step must give: every message yielded joins its pieces, every failure is one of
// the known texts and empties what was pending.
//
// Input: [max_frame] then repeated [length][length bytes]; a length of 0 is an empty message,
// which ends the stream (pending cleared, as the link does).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/trov_common/src/webrtc/framing.h"

namespace {

using namespace trov_common::webrtc;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max_frame = data[0];
  RecvState state;
  std::vector<std::uint8_t> model;  // what should be pending
  std::size_t at = 1;
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    const std::uint8_t* message = data + at + 1;
    at += 1 + n;
    if (n == 0) {
      state.pending.clear();
      model.clear();
      continue;
    }
    const std::span<std::uint8_t> window = read_window(state);
    require(window.size() == READ_WINDOW);
    std::memcpy(window.data(), message, n);
    state.read_buf.commit(n);
    auto taken = take_fragment(state, n, max_frame);
    require(state.read_buf.empty());

    const std::uint8_t flag = message[0];
    if (flag > FRAG_MORE) {
      require(!taken && taken.error().text() == "WebRTC fragment header " + std::to_string(flag) +
                                                    " is neither FRAG_END nor FRAG_MORE");
    } else if (flag == FRAG_MORE && n == 1) {
      require(!taken && taken.error().text() == "WebRTC FRAG_MORE fragment carries no payload");
    } else if (model.size() + n - 1 > max_frame) {
      require(!taken &&
              taken.error().text() == "WebRTC reassembled message exceeded maximum frame size");
    } else {
      require(taken.has_value());
      model.insert(model.end(), message + 1, message + n);
      if (flag == FRAG_MORE) {
        require(!taken->has_value());
        require(state.pending.size() == model.size());
        continue;
      }
      require(taken->has_value());
      require((*taken)->size() == model.size());
      require(model.empty() || std::memcmp((*taken)->data(), model.data(), model.size()) == 0);
      require(state.pending.empty());
      model.clear();
      continue;
    }
    require(state.pending.empty());
    model.clear();
  }
  return 0;
}
