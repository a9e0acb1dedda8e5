/*
 * Keeps three lists, each behind its own mutex, and three atomics, all function-local statics
 * built on first use. Queries copy or reduce a list while holding its lock, and the testing
 * setters swap in a whole new list, so a reader gets the old contents or the new, not a mixture.
 * The atomics are handed out by reference, which leaves the memory order to the caller.
 */
#include "src/server/connection/session_lists.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace corvend_remote::server::connection {
namespace {

template <class T>
struct LockedList {
  std::mutex lock;
  std::vector<T> items;
};

LockedList<ControlPermissionRecord>& control_permission_records() {
  static LockedList<ControlPermissionRecord> list;
  return list;
}

LockedList<VideoConnection>& video_connections() {
  static LockedList<VideoConnection> list;
  return list;
}

LockedList<std::int32_t>& connection_ids() {
  static LockedList<std::int32_t> list;
  return list;
}

}  // namespace

std::vector<std::int32_t> connection_id_list() {
  auto& list = connection_ids();
  std::lock_guard guard(list.lock);
  return list.items;
}

bool has_no_active_connections() {
  // The id list is copied and unlocked before the counter is loaded, so the answer joins two
  // successive moments and is not one snapshot. The counter is read only when the list is empty.
  return connection_id_list().empty() &&
         controlling_session_count().load(std::memory_order_acquire) == 0;
}

std::atomic<std::size_t>& controlling_session_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

std::atomic<std::int64_t>& last_click_time() {
  static std::atomic<std::int64_t> time{0};
  return time;
}

std::atomic<std::int64_t>& last_mouse_move_time() {
  static std::atomic<std::int64_t> time{0};
  return time;
}

void SetConnectionIdsForTesting(std::vector<std::int32_t> ids) {
  auto& list = connection_ids();
  std::lock_guard guard(list.lock);
  list.items = std::move(ids);
}

std::optional<bool> remote_modify_permission_summary() {
  auto& list = control_permission_records();
  std::lock_guard guard(list.lock);
  auto has = [&](RemoteModify value) {
    return std::any_of(list.items.begin(), list.items.end(),
                       [&](const ControlPermissionRecord& r) { return r.remote_modify == value; });
  };
  // Off is looked for first, so one denial outweighs any number of grants: On with Off gives
  // false, NotSet with On gives true, and an empty list gives none.
  if (has(RemoteModify::Off)) return false;
  if (has(RemoteModify::On)) return true;
  return std::nullopt;
}

std::size_t video_connection_count() {
  auto& list = video_connections();
  std::lock_guard guard(list.lock);
  return static_cast<std::size_t>(std::count_if(
      list.items.begin(), list.items.end(), [](const VideoConnection& c) { return !c.excluded; }));
}

void SetControlPermissionRecordsForTesting(std::vector<ControlPermissionRecord> records) {
  auto& list = control_permission_records();
  std::lock_guard guard(list.lock);
  list.items = std::move(records);
}

void SetVideoConnectionsForTesting(std::vector<VideoConnection> connections) {
  auto& list = video_connections();
  std::lock_guard guard(list.lock);
  list.items = std::move(connections);
}

}  // namespace corvend_remote::server::connection
