#pragma once

// The sessions' control-permission records and the video connections. Nothing in this
// executable adds entries; the dispatcher only summarises them. Any thread may call these.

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

void SetControlPermissionRecordsForTesting(std::vector<ControlPermissionRecord> records);
void SetVideoConnectionsForTesting(std::vector<VideoConnection> connections);

}  // namespace corvend_remote::server::connection
