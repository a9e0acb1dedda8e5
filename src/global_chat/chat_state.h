#pragma once

// The one process-wide chat record behind one lock: which account's chat is on, its history
// in memory, the files other devices announced, the ids already seen and the bookkeeping of
// subscribed connections; and the store operation that lets an envelope in.
//
// Lock order: the chat lock comes before the configuration store's read lock (append_envelope
// reads the device label under it). The lock is not recursive: nothing that takes it may be
// called while it is held. Any thread may lock it; hold it only for short sections.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/global_chat/envelope.h"

namespace corvend_remote::global_chat {

inline constexpr std::size_t kMaxIncomingFiles = 32;
inline constexpr char kLocalDeviceLabel[] = "This device";
inline constexpr char kReadFailureText[] = "Unable to read local chat history";
inline constexpr char kSaveFailureText[] = "Unable to save local chat history";

struct IncomingFile {
  std::string id;  // the announcing envelope's id
  std::string name;
  std::uint64_t received_ms = 0;
  bool operator==(const IncomingFile&) const = default;
};

struct RelayCursor {
  // Shared with the relay loop that owns the key; read and written under the chat lock.
  std::shared_ptr<std::uint64_t> position = std::make_shared<std::uint64_t>(0);
  std::uint64_t start = 0;
};

struct ChatState {
  std::string current_account;  // empty: the chat is off
  std::string last_error;
  std::deque<Envelope> history;
  std::deque<IncomingFile> incoming_files;
  std::vector<Attachment> pending_files;
  std::set<std::string, std::less<>> seen_ids;
  std::map<std::string, std::uint64_t, std::less<>> device_counts;
  std::map<std::pair<std::string, std::string>, std::uint64_t> subscriber_pairs;
  std::map<std::string, RelayCursor, std::less<>> relay_cursors;
  std::uint64_t generation = 0;
  std::uint64_t base_index = 0;
};

// The locked chat state; unlocks when dropped.
class LockedChatState {
 public:
  LockedChatState(LockedChatState&&) noexcept = default;
  ~LockedChatState();
  ChatState& operator*() const noexcept { return *state_; }
  ChatState* operator->() const noexcept { return state_; }

 private:
  friend LockedChatState chat_state();
  LockedChatState(std::unique_lock<std::mutex> lock, ChatState& state);
  std::unique_lock<std::mutex> lock_;
  ChatState* state_;
};

// Locks the chat state, creating it empty on first use.
LockedChatState chat_state();

// Whether `account` is non-empty and the current chat account. Takes the chat lock.
bool is_current_chat_account(std::string_view account);

// Offers `envelope` to the locked state: checks it, records its id, appends it to the history
// file, notes an incoming file and keeps it in `history`. False when refused (nothing
// changes). Does not notify; a caller that got true raises the watch.
bool append_envelope(ChatState& state, Envelope envelope);

// This device's label: its id, or "This device" when it has none. Takes the configuration
// read lock.
std::string chat_device_label();
// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::uint64_t chat_now_ms();

// Empties the chat state; replaces the wall clock (empty restores it) and the clock of the
// save-failure throttle, whose count starts again.
void ResetChatStateForTesting();
void SetChatClockForTesting(std::function<std::uint64_t()> now_ms);
void SetChatSteadyClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace corvend_remote::global_chat
