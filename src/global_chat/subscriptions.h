#pragma once

// The subscriptions of connected devices: registration with its cursor rules (resume keys,
// the replay window, start after a given envelope), the next envelope a subscriber has not
// seen, and the announcing of shared files. Every call takes or is given the chat lock and
// holds it only for its own step; any thread may call them, but a subscription belongs to
// the one relay loop that made it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/global_chat/chat_state.h"
#include "src/global_chat/chat_watch.h"
#include "src/global_chat/envelope.h"

namespace corvend_remote::global_chat {

// How far before a resume key's last position a new subscription replays.
inline constexpr std::uint64_t kRelayReplayWindow = 128;

struct ChatSubscription {
  std::string account;
  std::optional<std::pair<std::string, std::string>> pair_key;
  ChatWatchReceiver watch;
  std::uint64_t cursor = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<std::uint64_t> shared_position;
};

// Registers a subscriber of `account` (counted as a connected device), sets its cursor and
// announces files waiting for a device of the account.
ChatSubscription register_chat_subscriber(std::string_view account,
                                          std::optional<std::string_view> host,
                                          std::optional<std::string_view> after_id,
                                          std::optional<std::string_view> cursor_key);

// A copy of the next envelope for `subscription`, or none when it has seen them all.
std::optional<Envelope> next_envelope_for_subscriber(ChatSubscription& subscription);

// Undoes the counts of an ending subscription.
void unregister_chat_subscriber(ChatSubscription& subscription);

// Appends one "Shared file" envelope per file to the locked state and returns how many were
// appended; raises the watch when any was.
std::size_t publish_shared_files(ChatState& state, std::string_view account,
                                 const std::vector<Attachment>& files);

// Unregisters on every way out of a relay.
class ChatSubscriptionGuard {
 public:
  explicit ChatSubscriptionGuard(ChatSubscription subscription)
      : subscription_(std::move(subscription)) {}
  ChatSubscriptionGuard(const ChatSubscriptionGuard&) = delete;
  ChatSubscriptionGuard& operator=(const ChatSubscriptionGuard&) = delete;
  ~ChatSubscriptionGuard() { unregister_chat_subscriber(subscription_); }
  ChatSubscription& operator*() noexcept { return subscription_; }
  ChatSubscription* operator->() noexcept { return &subscription_; }

 private:
  ChatSubscription subscription_;
};

}  // namespace corvend_remote::global_chat
