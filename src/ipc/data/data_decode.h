#pragma once

// Decoding of one received IPC frame into one message. Tolerant as to form (the tag and the
// content in either order, extra keys, a one-entry-object tag, the [tag, content] array) and
// strict as to type; anything else, malformed input included, is no message. Logs nothing
// and keeps nothing between calls; callable from any thread.

#include <optional>
#include <string_view>

#include "src/ipc/data/data.h"

namespace corvend_remote::ipc {

// The message in `payload` (one frame's bytes), or none when it does not decode.
std::optional<Data> decode_data_frame(std::string_view payload);

}  // namespace corvend_remote::ipc
