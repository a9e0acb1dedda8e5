#pragma once

// The request slots and worker threads of the chat's file requests. At most two requests
// run at once, each on one of two worker threads started on first use; the IPC loop only
// waits for their results, which are posted back to it.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/json_value/json_value.h"

namespace corvend_remote::global_chat {

inline constexpr std::size_t kAttachmentRequestSlots = 2;
inline constexpr std::chrono::seconds kAttachmentSlotWait{4};

// One of the request slots; freed when dropped.
class AttachmentPermit {
 public:
  AttachmentPermit() = default;
  AttachmentPermit(AttachmentPermit&& other) noexcept : held_(other.held_) { other.held_ = false; }
  AttachmentPermit& operator=(AttachmentPermit&& other) noexcept;
  AttachmentPermit(const AttachmentPermit&) = delete;
  ~AttachmentPermit() { release(); }
  explicit operator bool() const noexcept { return held_; }
  void release() noexcept;

 private:
  friend std::optional<AttachmentPermit> try_take_attachment_permit() noexcept;
  bool held_ = false;
};

// A free slot, or none.
std::optional<AttachmentPermit> try_take_attachment_permit() noexcept;
// Waits on the caller's loop, without blocking it, until a slot frees or `wait` has passed
// on the monotonic clock.
boost::asio::awaitable<std::optional<AttachmentPermit>> take_attachment_permit(
    std::chrono::steady_clock::duration wait);

// Runs the request on a worker thread, holding `permit` until the task has ended (also when
// the caller has gone), and completes on the caller's loop with its reply; a task that throws
// or gives no result answers "unavailable".
boost::asio::awaitable<trov_common::json::JsonValue> run_attachment_request_blocking(
    std::string command, std::string value, AttachmentPermit permit);

// Slots in use now.
std::size_t attachment_permits_in_use() noexcept;
// Replaces the request run on the workers (empty: the real one).
void SetAttachmentTaskForTesting(
    std::function<trov_common::json::JsonValue(const std::string&, const std::string&)> task);

}  // namespace corvend_remote::global_chat
