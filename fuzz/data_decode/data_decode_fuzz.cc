// Arbitrary bytes as an IPC frame. A frame that decodes must re-encode to a frame that
// decodes to the same message, also with its content moved before its tag. Nothing decoded
// is lost on the way back: FileBlockFromCM's block, the one value the writer leaves out, is
// never decoded either. The one value that cannot come back is a whiteboard cursor whose
// coordinate rounded to an infinity (1e39 is a valid float place): the writer puts null
// there, which by design no float place reads.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_decode.h"
#include "src/ipc/data/data_json.h"

namespace {

using corvend_remote::ipc::Data;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool has_infinite_coordinate(const Data& message) {
  const auto* board = std::get_if<corvend_remote::ipc::msg::Whiteboard>(&message);
  if (board == nullptr) return false;
  const auto* cursor = std::get_if<corvend_remote::ipc::Cursor>(&board->event);
  return cursor != nullptr && (!std::isfinite(cursor->x) || !std::isfinite(cursor->y));
}

// {"t":name,"c":content} as {"c":content,"t":name}; unit kinds have no content to move.
std::optional<std::string> content_first(const std::string& json, std::string_view name) {
  const std::string head = "{\"t\":\"" + std::string(name) + "\",\"c\":";
  if (json.compare(0, head.size(), head) != 0) return std::nullopt;
  return "{\"c\":" + json.substr(head.size(), json.size() - head.size() - 1) + ",\"t\":\"" +
         std::string(name) + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const std::optional<Data> message = corvend_remote::ipc::decode_data_frame(payload);
  if (!message) return 0;
  if (has_infinite_coordinate(*message)) {
    require(!corvend_remote::ipc::decode_data_frame(corvend_remote::ipc::data_to_json(*message)));
    return 0;
  }
  const std::string json = corvend_remote::ipc::data_to_json(*message);
  const std::optional<Data> again = corvend_remote::ipc::decode_data_frame(json);
  require(again.has_value() && *again == *message);
  if (const auto moved = content_first(json, corvend_remote::ipc::data_kind_name(*message))) {
    const std::optional<Data> held = corvend_remote::ipc::decode_data_frame(*moved);
    require(held.has_value() && *held == *message);
  }
  return 0;
}
