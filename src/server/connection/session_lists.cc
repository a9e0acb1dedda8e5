#include "src/server/connection/session_lists.h"

#include <algorithm>
#include <mutex>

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

}  // namespace

std::optional<bool> remote_modify_permission_summary() {
  auto& list = control_permission_records();
  std::lock_guard guard(list.lock);
  auto has = [&](RemoteModify value) {
    return std::any_of(list.items.begin(), list.items.end(),
                       [&](const ControlPermissionRecord& r) { return r.remote_modify == value; });
  };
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
