// Reads arbitrary bytes as the value of each subscribe command. Whatever decodes must lie
// within the limits, and the plain form must keep the value as it is.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/global_chat/subscribe_request.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace chat = corvend_remote::global_chat;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  for (std::string_view command : {"subscribe", "subscribe-after", "subscribe-peer"}) {
    auto request = chat::decode_subscribe_request(command, value);
    if (!request) continue;
    require(!request->account.empty() &&
            request->account.size() <= chat::kMaxSubscribeAccountBytes);
    require(!request->after_id || request->after_id->size() <= chat::kMaxSubscribeAfterIdBytes);
    if (command == "subscribe") {
      require(request->account == value && !request->after_id && !request->cursor_key);
    } else if (command == "subscribe-after") {
      require(request->after_id && !request->cursor_key);
    } else {
      require(request->cursor_key && request->cursor_key->starts_with("host:") &&
              request->cursor_key->size() > 5 &&
              request->cursor_key->size() <= 5 + chat::kMaxSubscribeHostBytes);
    }
  }
  return 0;
}
