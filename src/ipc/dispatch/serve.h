#pragma once

// The IPC server of one channel as the daemon runs it: the listener with the connection loop.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::ipc {

// Binds the channel and serves every admitted connection; returns only the set-up error.
boost::asio::awaitable<trov_common::Error> ipc_accept_loop(std::string_view postfix);

// Runs ipc_accept_loop on a new single-threaded event loop on the calling thread; returns only
// when the listener cannot be set up. Stops the process when the loop cannot be built.
trov_common::Error ipc_serve_blocking(std::string_view postfix);

}  // namespace corvend_remote::ipc
