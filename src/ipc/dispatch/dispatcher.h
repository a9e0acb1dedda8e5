#pragma once

// The request dispatcher: acts on one message and answers on the same connection. A handler
// never fails as a whole; a reply that cannot be written is logged at debug level and the arm
// goes on. Runs on the listener's event loop; configuration store calls are synchronous.

#include <boost/asio/awaitable.hpp>

#include "src/ipc/connection/connection.h"
#include "src/ipc/data/data.h"

namespace corvend_remote::ipc {

// Handles `message`. SyncConfig: a push (both records) replaces and stores Config then Config2,
// is answered with an empty SyncConfig and raises the restart effects, even when the reply
// fails or the task is dropped meanwhile; a pull is answered with copies of both records.
// GlobalChat goes to the chat's request routing. Kinds without an arm here are dropped.
boost::asio::awaitable<void> ipc_dispatch_request(IpcConnection& connection, Data message);

}  // namespace corvend_remote::ipc
