/*
 * Holds the process-wide chat state, its lock and the test clocks in one object, and hands the
 * state out through a guard that keeps the lock for as long as it lives. New envelopes enter
 * through append_envelope, which expects its caller to hold that guard already. A failed write to
 * the history file becomes the state's last_error and a throttled warning, while the envelope
 * still counts as let in.
 */
#include "src/global_chat/chat_state.h"

#include <cassert>

#include "libs/trov_common/src/config/device_id.h"
#include "libs/trov_common/src/log/log_throttle.h"
#include "src/global_chat/history.h"

namespace corvend_remote::global_chat {
namespace {

constexpr char kLogTarget[] = "corvend_remote::global_chat";
constexpr std::chrono::seconds kSaveWarningInterval{30};

struct Shared {
  std::mutex lock;
  ChatState state;
  // Test hooks, read under `lock` only.
  std::function<std::uint64_t()> now_ms;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::unique_ptr<trov_common::log::LogThrottle> save_throttle =
      std::make_unique<trov_common::log::LogThrottle>(kSaveWarningInterval);
};

// Allocated once and not freed, so a thread that is still running during process exit finds a live
// lock.
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

// Catches a second lock on the same thread, which would deadlock.
thread_local bool t_holds_chat_lock = false;

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count cast to unsigned would become a huge time: -1 would turn into
  // 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Needs the chat lock, which guards the steady clock hook and the throttle. The error text is set
// before the throttle can return early, so a snapshot shows the failure even when its warning is
// held back.
void note_save_failure(Shared& s, ChatState& state, const trov_common::Error& error) {
  state.last_error = kSaveFailureText;
  const auto now = s.steady_now ? s.steady_now() : std::chrono::steady_clock::now();
  const auto tick = trov_common::log::log_throttle_tick(*s.save_throttle, now);
  if (!tick.report) return;
  LOG_WARN(kLogTarget, "{}",
           trov_common::log::throttled_message(
               "Local chat history could not be saved: " + error.message, tick.count));
}

}  // namespace

LockedChatState::LockedChatState(std::unique_lock<std::mutex> lock, ChatState& state)
    : lock_(std::move(lock)), state_(&state) {}

LockedChatState::~LockedChatState() {
  // A moved-from guard owns no lock and must leave the flag alone. The flag is per thread, so a
  // guard has to be dropped on the thread that took it.
  if (lock_.owns_lock()) t_holds_chat_lock = false;
}

LockedChatState chat_state() {
  assert(!t_holds_chat_lock && "the chat lock is not recursive");
  Shared& s = shared();
  std::unique_lock lock(s.lock);
  t_holds_chat_lock = true;
  return LockedChatState(std::move(lock), s.state);
}

bool is_current_chat_account(std::string_view account) {
  if (account.empty()) return false;
  return chat_state()->current_account == account;
}

std::string chat_device_label() { return trov_common::config::device_id_or(kLocalDeviceLabel); }

std::uint64_t chat_now_ms() {
  // The hook is set only while no chat operation runs, so it is read without the lock.
  Shared& s = shared();
  return s.now_ms ? s.now_ms() : system_now_ms();
}

bool append_envelope(ChatState& state, Envelope envelope) {
  if (!is_acceptable_envelope(state.current_account, envelope)) return false;
  if (state.seen_ids.count(envelope.id)) return false;
  // The id is recorded before the write, so an envelope whose save failed is still refused when it
  // arrives again.
  state.seen_ids.insert(envelope.id);
  if (auto saved = append_history_record(state.current_account, envelope); !saved) {
    note_save_failure(shared(), state, saved.error());
  }
  // Hops are 0 for an envelope that send() made here and at least 1 once receive_chat_text has
  // counted one.
  if (envelope.attachment && envelope.hops != 0 &&
      envelope.attachment->source != chat_device_label()) {
    // With 32 entries present the oldest leaves first, so the list never grows past its limit.
    if (state.incoming_files.size() >= kMaxIncomingFiles) state.incoming_files.pop_front();
    state.incoming_files.push_back(
        IncomingFile{envelope.id, envelope.attachment->name, chat_now_ms()});
  }
  // Moving the envelope comes last because the steps above still read its id and attachment.
  state.history.push_back(std::move(envelope));
  return true;
}

void ResetChatStateForTesting() {
  Shared& s = shared();
  std::lock_guard guard(s.lock);
  s.state = ChatState();
  s.save_throttle = std::make_unique<trov_common::log::LogThrottle>(kSaveWarningInterval);
}

void SetChatClockForTesting(std::function<std::uint64_t()> now_ms) {
  Shared& s = shared();
  std::lock_guard guard(s.lock);
  s.now_ms = std::move(now_ms);
}

void SetChatSteadyClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) {
  Shared& s = shared();
  std::lock_guard guard(s.lock);
  s.steady_now = std::move(now);
}

}  // namespace corvend_remote::global_chat
