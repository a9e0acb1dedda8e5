#pragma once

// The WebRTC stack over GStreamer's webrtcbin. GStreamer is initialised when the first stack
// is made, so a process that never makes a WebRTC link never loads its plugins. Each peer
// connection is one pipeline holding one webrtcbin, with a DTLS certificate of its own. Any
// thread may call these.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/webrtc/stack.h"

namespace trov_common::webrtc {

// The local addresses ICE may use, 4 or 16 bytes each.
using LocalAddressSource = std::function<std::vector<std::vector<std::uint8_t>>()>;

// Addresses of the interfaces that are up, loopback excluded.
std::vector<std::vector<std::uint8_t>> interface_addresses();

struct GstStackOptions {
  LocalAddressSource local_addresses = interface_addresses;
};

// A new stack; fails when GStreamer or one of its WebRTC elements is missing.
Result<std::shared_ptr<WebRtcStack>> make_gst_webrtc_stack(GstStackOptions options = {});

// The process's stack with the default options, made on first use.
Result<std::shared_ptr<WebRtcStack>> builtin_webrtc_stack();

// Live counts, for leak checks: peer connections not yet released, and webrtcbin elements
// not yet finalised (tracked with GObject weak references).
std::size_t live_gst_peer_count();
std::size_t live_webrtcbin_count();

}  // namespace trov_common::webrtc
