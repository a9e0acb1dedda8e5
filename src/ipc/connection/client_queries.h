#pragma once

// Settings a process asks its user's main IPC channel for, falling back to its own values.
// The reply counts only when the server runs as the caller's effective uid or as root: the
// per-user socket folder lives in /tmp, where another user may have got there first. Run on
// the caller's event loop; each call opens and drops its own connection.

#include <sys/types.h>

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/config/options.h"
#include "src/ipc/data/data.h"

namespace corvend_remote::ipc {

// Whether a server of `server_uid` may answer a caller running with `caller_euid`.
bool is_trusted_server_uid(std::optional<uid_t> server_uid, uid_t caller_euid);

// The proxy and "allow-websocket" from the main channel, stored locally; else the local values.
boost::asio::awaitable<SocksWsPair> ipc_query_socks_ws();

// The option map from the main channel, replacing the stored options; else merged_options().
boost::asio::awaitable<trov_common::config::OptionMap> ipc_query_options();

}  // namespace corvend_remote::ipc
