/*
 * Maps a command name and its text value to a change or a reading of the locked chat state, and
 * builds the JSON reply. Envelopes enter through send() or receive_chat_text, which both go
 * through append_envelope and wake the watchers only when it returned true. Since the chat lock is
 * not recursive, the handlers that need it twice let the first guard go before they take the
 * second.
 */
#include "src/global_chat/commands.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/json/reader.h"
#include "libs/trov_common/src/uuid/uuid.h"
#include "src/global_chat/chat_state.h"
#include "src/global_chat/chat_watch.h"
#include "src/global_chat/history.h"

namespace corvend_remote::global_chat {
namespace {

using trov_common::json::BufferedMember;
using trov_common::json::BufferedValue;
using trov_common::json::JsonValue;

constexpr std::size_t kMaxAccountBytes = 128;
constexpr std::size_t kMaxPayloadBytes = 32768;
constexpr std::uint64_t kDefaultSnapshotLimit = 128;
constexpr std::uint64_t kMaxSnapshotLimit = 10000;

// A request value as JSON; text that is not JSON (nesting past the reader's budget
// included) gives none.
std::optional<BufferedValue> parse_value(std::string_view text) {
  auto reader = trov_common::json::Reader::open(text);
  if (!reader) return std::nullopt;
  auto value = reader->read_buffered();
  if (!value || !reader->finish()) return std::nullopt;
  return std::move(*value);
}

// The last member named `key` of an object value; none for other values or a missing key.
const BufferedValue* member_of(const std::optional<BufferedValue>& value, std::string_view key) {
  // The result points into `value`, so a caller keeps the parsed value alive while it uses the
  // member.
  if (!value || value->kind() != BufferedValue::Kind::kObject) return nullptr;
  const auto members = value->as_object();  // a span into `value`, kept past the loop header
  const BufferedValue* found = nullptr;
  for (const BufferedMember& m : *members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// Accepts null, so a lookup by member_of can be passed straight in. A missing member and one of
// another type both give none, which stays distinct from an empty string.
std::optional<std::string> string_of(const BufferedValue* value) {
  if (!value || value->kind() != BufferedValue::Kind::kString) return std::nullopt;
  return std::string(*value->as_string());
}

JsonValue reply(std::string_view error, bool ok) {
  return JsonValue(JsonValue::Object{{"error", error}, {"ok", ok}});
}

JsonValue send(std::string_view value) {
  const std::optional<BufferedValue> parsed = parse_value(value);
  // Input that is not JSON, or has no string "text", becomes an empty text, which append_envelope
  // refuses further down.
  std::string text = string_of(member_of(parsed, "text")).value_or("");
  // This guard ends with the statement, so the lock is free again for the one taken below. If the
  // account changes in between, the envelope still names the old one and append_envelope refuses
  // it.
  std::string account = chat_state()->current_account;
  Envelope envelope{trov_common::uuid::new_uuid_v4_text(),
                    std::move(account),
                    chat_device_label(),
                    std::move(text),
                    chat_now_ms(),
                    0,
                    std::nullopt};
  LockedChatState state = chat_state();
  // The member is optional, but once present it has to match. A number or null gives no string,
  // which equals no account, so it is answered as a changed account too.
  if (const BufferedValue* named = member_of(parsed, "account_id")) {
    if (string_of(named) != state->current_account) return reply(kAccountChanged, false);
  }
  // Tests for an entry and not for its count, so an entry left at zero would let the send through.
  if (!state->device_counts.count(state->current_account)) {
    return reply(kNoConnectedDevices, false);
  }
  if (!append_envelope(*state, std::move(envelope))) return reply(kSendRefused, false);
  notify_chat_watchers();
  return reply("", true);
}

JsonValue clear() {
  LockedChatState state = chat_state();
  if (state->current_account.empty()) return JsonValue(JsonValue::Object{{"ok", false}});
  // The file goes first: if it can't be deleted, the state in memory stays as it was. The seen ids
  // are kept on success as well, so a cleared envelope that is delivered again does not come back.
  if (!delete_chat_history(state->current_account)) return reply(kClearFailed, false);
  state->history.clear();
  state->pending_files.clear();
  ++state->generation;
  state->base_index = 0;
  // The position is set through the shared pointer instead of being replaced, so a relay loop that
  // holds the same pointer sees the zero.
  for (auto& [key, cursor] : state->relay_cursors) {
    *cursor.position = 0;
    cursor.start = 0;
  }
  state->last_error.clear();
  return JsonValue(JsonValue::Object{{"ok", true}});
}

JsonValue account(std::string_view value) {
  const std::optional<BufferedValue> parsed = parse_value(value);
  std::string account_id;
  std::optional<std::string> api;
  if (parsed && parsed->kind() == BufferedValue::Kind::kObject) {
    account_id = string_of(member_of(parsed, "account_id")).value_or("");
    api = string_of(member_of(parsed, "api_server"));
  } else {
    // Anything but a JSON object is taken whole as the account id, so a JSON string would keep its
    // quotes.
    account_id = std::string(value);
  }
  // Stays empty, which stands for chat off, unless the built-in servers are in use, the address
  // matches and the id has at most 128 bytes. The reply is ok in either case.
  std::string next;
  if (trov_common::config::uses_builtin_servers(std::nullopt)) {
    // A request without "api_server" counts as naming the built-in one. Trailing slashes are
    // dropped before the comparison, so "host//" compares as "host".
    std::string address = api ? *api : std::string(trov_common::config::builtin_api_server());
    while (!address.empty() && address.back() == '/') address.pop_back();
    if (address == trov_common::config::builtin_api_server() &&
        account_id.size() <= kMaxAccountBytes) {
      next = std::move(account_id);
    }
  }
  // The temporary guard lives until the call returns, so the whole load runs under the chat lock.
  load_chat_history(*chat_state(), next);
  return JsonValue(JsonValue::Object{{"ok", true}});
}

JsonValue receive(std::string_view value) {
  const std::string account = chat_state()->current_account;
  // With no account on, the text is not looked at and the client is told to retry. Otherwise the
  // reply is ok even when the text is dropped.
  if (account.empty()) return JsonValue(JsonValue::Object{{"ok", false}, {"retry", true}});
  receive_chat_text(value, account);
  return JsonValue(JsonValue::Object{{"ok", true}});
}

// "+"? digits, within 64 bits; anything else gives the default.
std::uint64_t snapshot_limit(std::string_view value) {
  std::string_view digits = value;
  // from_chars does not accept a leading plus sign, so it is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultSnapshotLimit;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits is an error here and gives 128, not the upper limit.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultSnapshotLimit;
  // The default is also the floor: "50" gives 128, "500" stays 500 and "20000" gives 10000.
  return std::clamp(n, kDefaultSnapshotLimit, kMaxSnapshotLimit);
}

JsonValue snapshot(std::string_view value) {
  const std::uint64_t limit = snapshot_limit(value);
  LockedChatState state = chat_state();
  const std::size_t total = state->history.size();
  // With 300 envelopes and a limit of 128 this is 172, so the newest 128 are sent while "total"
  // still says 300. The comparison keeps the unsigned subtraction from wrapping on a short
  // history.
  const std::size_t first = total > limit ? total - static_cast<std::size_t>(limit) : 0;
  JsonValue::Array messages;
  messages.reserve(total - first);
  for (std::size_t i = first; i < total; ++i) {
    messages.push_back(envelope_to_value(state->history[i]));
  }
  JsonValue::Array waiting;
  // Walks backwards, so the file added last is listed first.
  for (auto it = state->pending_files.rbegin(); it != state->pending_files.rend(); ++it) {
    waiting.emplace_back(it->name);
  }
  auto count = state->device_counts.find(state->current_account);
  JsonValue::Array subscribers;
  for (const auto& [pair, n] : state->subscriber_pairs) {
    if (pair.first == state->current_account) subscribers.emplace_back(pair.second);
  }
  return JsonValue(JsonValue::Object{
      {"connected", count == state->device_counts.end() ? std::uint64_t{0} : count->second},
      {"error", state->last_error},
      {"messages", std::move(messages)},
      {"subscribers", std::move(subscribers)},
      {"total", std::uint64_t{total}},
      {"waiting_files", std::move(waiting)}});
}

JsonValue incoming_files(std::string_view value) {
  LockedChatState state = chat_state();
  JsonValue::Array files;
  // The empty check matters while the chat is off, when an empty value would equal the current
  // account.
  if (!value.empty() && value == state->current_account) {
    for (const IncomingFile& f : state->incoming_files) {
      files.emplace_back(
          JsonValue::Object{{"id", f.id}, {"name", f.name}, {"received_ms", f.received_ms}});
    }
  }
  return JsonValue(JsonValue::Object{{"files", std::move(files)}});
}

}  // namespace

JsonValue handle_chat_command(std::string_view command, std::string_view value) {
  if (command == "send") return send(value);
  if (command == "clear") return clear();
  if (command == "account") return account(value);
  if (command == "receive") return receive(value);
  if (command == "snapshot") return snapshot(value);
  if (command == "incoming-files") return incoming_files(value);
  return reply(kUnsupportedRequest, false);
}

bool receive_chat_text(std::string_view text, std::string_view account) {
  if (!text.starts_with(kChatTextPrefix)) return false;
  const std::string_view payload = text.substr(kChatTextPrefix.size());
  // From here on the text is known to be a chat text, so a refusal still returns true.
  if (payload.size() > kMaxPayloadBytes) return true;
  if (!is_current_chat_account(account)) return true;
  auto envelope = parse_envelope(payload);
  // Checked before the increment: an envelope arriving with kMaxHops - 1 is stored with kMaxHops,
  // the highest count append_envelope accepts.
  if (!envelope || envelope->account_id != account || envelope->hops >= kMaxHops) return true;
  ++envelope->hops;
  bool appended = false;
  {
    LockedChatState state = chat_state();
    appended = append_envelope(*state, std::move(*envelope));
  }
  // The inner scope has released the lock by now, so a woken receiver need not wait for it.
  if (appended) notify_chat_watchers();
  return true;
}

}  // namespace corvend_remote::global_chat
