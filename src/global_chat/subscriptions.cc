/*
 * Tracks who listens to the chat and hands each listener its messages one at a time. Registering
 * counts the device, picks a starting cursor into the shared history and publishes files that
 * waited for a subscriber; next_envelope_for_subscriber then moves the cursor, and unregistering
 * undoes the counts. The generation tells a subscription that the history was swapped under it.
 */
#include "src/global_chat/subscriptions.h"

#include <chrono>

#include "libs/trov_common/src/log/log_throttle.h"
#include "libs/trov_common/src/uuid/uuid.h"

namespace corvend_remote::global_chat {
namespace {

constexpr char kLogTarget[] = "corvend_remote::global_chat";

trov_common::log::LogThrottle& pending_publish_throttle() {
  static trov_common::log::LogThrottle throttle{std::chrono::seconds(30)};
  return throttle;
}

// Erases the entry at the last count, so that a key's presence means at least one subscriber.
void decrement(auto& map, const auto& key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  if (it->second <= 1) {
    map.erase(it);
  } else {
    --it->second;
  }
}

}  // namespace

ChatSubscription register_chat_subscriber(std::string_view account,
                                          std::optional<std::string_view> host,
                                          std::optional<std::string_view> after_id,
                                          std::optional<std::string_view> cursor_key) {
  LockedChatState state = chat_state();
  ++state->device_counts[std::string(account)];
  std::optional<std::pair<std::string, std::string>> pair_key;
  if (host) {
    pair_key.emplace(std::string(account), std::string(*host));
    ++state->subscriber_pairs[*pair_key];
  }
  ChatSubscription sub{std::string(account),  std::move(pair_key), chat_watch_sender().subscribe(),
                       state->history.size(), state->generation,   nullptr};
  const bool current = !account.empty() && account == state->current_account;
  if (cursor_key && current) {
    auto [it, inserted] = state->relay_cursors.try_emplace(std::string(*cursor_key));
    RelayCursor& entry = it->second;
    if (inserted) {
      entry.start = state->history.size();
    } else {
      // Steps back by the replay window, but never before the point where this key first
      // registered. For illustration, with a window of 10 and a start of 5, position 12 resumes at
      // 5 and position 40 at 30.
      const std::uint64_t pos = *entry.position;
      const std::uint64_t back = pos < kRelayReplayWindow ? 0 : pos - kRelayReplayWindow;
      sub.cursor = std::max(entry.start, back);
    }
    // A new counter replaces the old one, so an earlier subscription with the same key can no
    // longer move the position.
    entry.position = std::make_shared<std::uint64_t>(sub.cursor);
    sub.shared_position = entry.position;
  }
  if (after_id && current) {
    // Searches from the newest message back. A match resumes right after it and overrides the
    // relay cursor; without one the cursor stays as it was.
    for (std::size_t i = state->history.size(); i-- > 0;) {
      if (state->history[i].id == *after_id) {
        sub.cursor = i + 1;
        if (sub.shared_position) *sub.shared_position = sub.cursor;
        break;
      }
    }
  }
  // Runs after the cursor is set, so the new subscriber also receives these messages.
  if (current && !state->pending_files.empty()) {
    std::vector<Attachment> files = std::move(state->pending_files);
    state->pending_files.clear();
    if (publish_shared_files(*state, account, files) < files.size()) {
      LOG_WARN_THROTTLED(pending_publish_throttle(), kLogTarget,
                         "Failed to publish pending transfer hub files");
    }
  }
  return sub;
}

std::optional<Envelope> next_envelope_for_subscriber(ChatSubscription& sub) {
  LockedChatState state = chat_state();
  // The old cursor pointed into a history that is gone; starting at base_index skips the messages
  // loaded from disk.
  if (sub.generation != state->generation) {
    sub.cursor = state->base_index;
    sub.generation = state->generation;
  }
  if (sub.cursor >= state->history.size()) return std::nullopt;
  Envelope copy = state->history[sub.cursor];
  ++sub.cursor;
  // Advances when a message is handed out here, not when the receiver confirms it.
  if (sub.shared_position) *sub.shared_position = sub.cursor;
  return copy;
}

// Call once per registration: a second call would take away the count of another subscriber of the
// account.
void unregister_chat_subscriber(ChatSubscription& sub) {
  {
    LockedChatState state = chat_state();
    decrement(state->device_counts, sub.account);
    if (sub.pair_key) decrement(state->subscriber_pairs, *sub.pair_key);
  }
  sub.shared_position.reset();
}

// The caller holds the chat lock. Watchers are woken once after the whole batch, and not at all if
// nothing was appended.
std::size_t publish_shared_files(ChatState& state, std::string_view account,
                                 const std::vector<Attachment>& files) {
  std::size_t appended = 0;
  for (const Attachment& file : files) {
    Envelope envelope{trov_common::uuid::new_uuid_v4_text(),
                      std::string(account),
                      file.source,
                      "Shared file: " + file.name + " (" + std::to_string(file.size) + " bytes)",
                      chat_now_ms(),
                      0,
                      file};
    if (append_envelope(state, std::move(envelope))) ++appended;
  }
  if (appended > 0) notify_chat_watchers();
  return appended;
}

}  // namespace corvend_remote::global_chat
