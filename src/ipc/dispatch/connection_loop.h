#pragma once

// One task per admitted connection: reads messages in order and hands each to the dispatcher.
// On "_service" only SyncConfig passes; anything else, or a frame that does not decode, ends
// the connection. Runs on the listener's event loop.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/ipc/connection/connection.h"

namespace corvend_remote::ipc {

// Serves `connection` until the peer closes it, a read fails, or "_service" rejects a message.
boost::asio::awaitable<void> ipc_connection_loop(IpcConnection connection, std::string postfix);

}  // namespace corvend_remote::ipc
