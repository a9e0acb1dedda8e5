// Runs the local attachment requests over arbitrary values while the chat is off. Nothing may
// be touched then: every reply is an attachment error, written with its keys in ascending
// order, and the chat state stays empty.
//
// Input: the first byte picks the command (low two bits) and whether the value is padded with
// blanks past the size limit (top bit), which must be refused unparsed; the rest is the value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/global_chat/attachments/records.h"
#include "src/global_chat/chat_state.h"
#include "src/global_chat/local_attachments.h"

namespace {

namespace chat = corvend_remote::global_chat;
namespace records = corvend_remote::global_chat::attachments;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::array<std::string_view, 4> kCommands = {"files", "attachment", "attachment-local",
                                                       "attachments"};

// The code of an attachment error reply written exactly as {"code":<text>,"kind":...}.
std::string_view error_code_of(const trov_common::json::BufferedValue& reply) {
  auto members = reply.as_object();
  require(members.has_value() && members->size() == 2);
  require((*members)[0].key == "code" && (*members)[1].key == "kind");
  auto kind = (*members)[1].value.as_string();
  require(kind.has_value() && *kind == "attachment_error");
  auto code = (*members)[0].value.as_string();
  require(code.has_value());
  return *code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view command = kCommands[data[0] & 3u];
  const bool oversized = (data[0] & 0x80u) != 0;
  std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  if (oversized && value.size() <= chat::kMaxAttachmentRequestBytes) {
    value.resize(chat::kMaxAttachmentRequestBytes + 1, ' ');
  }

  const std::string text = chat::handle_local_attachment_request(command, value).dump();

  auto reply = records::parse_request_value(text);
  require(reply.has_value());
  const std::string_view code = error_code_of(*reply);
  // With no account every well-formed request is denied; only a bad value says otherwise.
  std::optional<trov_common::json::BufferedValue> parsed;
  if (value.size() <= chat::kMaxAttachmentRequestBytes) {
    if (auto v = records::parse_request_value(value)) parsed = std::move(*v);
  }
  if (!parsed || command == "attachments") {
    require(code == "invalid_input");
  } else if (command == "files") {
    require(code == (records::files_from_value(*parsed) ? "denied" : "invalid_input"));
  } else if (command == "attachment") {
    require(code == "denied");
  } else {
    // Wrapped into an "attachment" request, the value may grow past the size or depth limit.
    require(code == "denied" || code == "invalid_input");
  }
  const chat::LockedChatState state = chat::chat_state();
  require(state->current_account.empty() && state->history.empty() &&
          state->pending_files.empty() && state->device_counts.empty());
  return 0;
}
