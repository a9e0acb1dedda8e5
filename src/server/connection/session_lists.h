#pragma once

// The sessions' control-permission records, the video connections, the connection ids and the
// activity counters the bundle's processes report. Nothing in this executable adds entries;
// the dispatcher only summarises them. Any thread may call these.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvend_remote::server::connection {

enum class RemoteModify : std::uint8_t { NotSet = 0, Off = 1, On = 2 };

struct ControlPermissionRecord {
  std::int32_t conn_id = 0;
  RemoteModify remote_modify = RemoteModify::NotSet;
};

struct VideoConnection {
  std::int32_t conn_id = 0;
  bool excluded = false;  // set: not counted
};

// False when any session denies remote modification, else true when any allows, else none.
std::optional<bool> remote_modify_permission_summary();

// The number of video connections whose flag is clear.
std::size_t video_connection_count();

// A copy of the ids of the connections in progress.
std::vector<std::int32_t> connection_id_list();
// No connection id is listed and no controlling session is counted.
bool has_no_active_connections();

// Written by the bundle's processes over IPC (release stores), read with acquire loads.
std::atomic<std::size_t>& controlling_session_count();
// Nothing in this executable writes these; they read 0.
std::atomic<std::int64_t>& last_click_time();
std::atomic<std::int64_t>& last_mouse_move_time();

void SetConnectionIdsForTesting(std::vector<std::int32_t> ids);
void SetControlPermissionRecordsForTesting(std::vector<ControlPermissionRecord> records);
void SetVideoConnectionsForTesting(std::vector<VideoConnection> connections);

}  // namespace corvend_remote::server::connection
