#pragma once

// One chat message between the devices of an account, its one JSON form (history lines,
// the chat text devices exchange, snapshot messages), and the rule that decides whether it
// may enter the chat. Pure functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/trov_common/src/json/decode_error.h"
#include "libs/trov_common/src/json_value/json_value.h"
#include "src/global_chat/attachments/records.h"

namespace corvend_remote::global_chat {

using attachments::Attachment;

struct Envelope {
  std::string id;
  std::string account_id;
  std::string sender;
  std::string text;
  std::uint64_t timestamp = 0;  // ms since the Unix epoch
  std::uint8_t hops = 0;
  std::optional<Attachment> attachment;
  bool operator==(const Envelope&) const = default;
};

// Prefix of a chat text; the envelope's compact JSON follows it directly.
inline constexpr std::string_view kChatTextPrefix = "__corvend_global_chat_v1__:";

// Limits of the acceptance rule, in bytes.
inline constexpr std::size_t kMaxEnvelopeIdBytes = 128;
inline constexpr std::size_t kMaxSenderBytes = 256;
inline constexpr std::size_t kMaxTextBytes = 4096;
inline constexpr std::uint8_t kMaxHops = 32;

// Appends the compact JSON object in declared key order; "attachment" only when present.
void append_envelope_json(std::string& out, const Envelope& envelope);
// The compact JSON object text of the envelope.
std::string envelope_to_json(const Envelope& envelope);
// kChatTextPrefix followed by envelope_to_json.
std::string encode_chat_text(const Envelope& envelope);
// Reads one envelope (object or array form) with nothing but white space around it.
trov_common::json::DecodeResult<Envelope> parse_envelope(std::string_view text);
// The envelope as a reply value (keys sorted when written).
trov_common::json::JsonValue envelope_to_value(const Envelope& envelope);

// Whether `envelope` may enter the chat of `current_account`: chat on, same account, id,
// sender and text within their limits, text not blank, attachment valid, hops at most 32.
bool is_acceptable_envelope(std::string_view current_account, const Envelope& envelope);

}  // namespace corvend_remote::global_chat
