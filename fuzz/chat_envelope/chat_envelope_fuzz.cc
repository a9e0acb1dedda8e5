// Reads arbitrary bytes as a chat envelope. Whatever parses must write, read back equal,
// and write the same bytes again; its sorted-key reply form must read back equal too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/global_chat/envelope.h"

namespace {

using corvend_remote::global_chat::Envelope;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace chat = corvend_remote::global_chat;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = chat::parse_envelope(text);
  if (!parsed) return 0;
  (void)chat::is_acceptable_envelope(parsed->account_id, *parsed);
  const std::string json = chat::envelope_to_json(*parsed);
  auto again = chat::parse_envelope(json);
  require(again.has_value());
  require(*again == *parsed);
  require(chat::envelope_to_json(*again) == json);
  auto sorted = chat::parse_envelope(chat::envelope_to_value(*parsed).dump());
  require(sorted.has_value() && *sorted == *parsed);
  require(chat::encode_chat_text(*parsed).substr(chat::kChatTextPrefix.size()) == json);
  return 0;
}
