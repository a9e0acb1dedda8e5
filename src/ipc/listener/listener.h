#pragma once

// The server side of one IPC channel: decides whether another server already owns the socket,
// secures its folder, clears what a dead server left, binds, sets the socket's mode, writes the
// pid file, and then accepts for ever, admitting peers of protected channels. Everything runs on
// the one event loop of the calling thread; the accept loop and the connection tasks interleave
// only where they wait.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "libs/trov_common/src/base/error.h"
#include "src/ipc/connection/connection.h"

namespace corvend_remote::ipc {

using IpcAcceptor = boost::asio::local::stream_protocol::acceptor;

// Serves one admitted connection; spawned as its own task on the listener's loop.
using IpcConnectionHandler =
    std::function<boost::asio::awaitable<void>(IpcConnection connection, std::string postfix)>;

// Longest frame payload accepted on "_service", far above any SyncConfig, whose records then
// still fit a record file after sealing. Other channels set no maximum: the bundle's other
// processes may send large frames there.
inline constexpr std::size_t kServiceMaxPayload = std::size_t{16} * 1024 * 1024;

// Time limits of the liveness probe: the connect, and on "_service" the pull's reply.
inline constexpr std::chrono::milliseconds kProbeTimeout{1000};

// Whether a live server of this service answers on the channel's socket.
boost::asio::awaitable<bool> ipc_probe_live_server(std::string_view postfix);
// The same for the socket at `socket_path`. A server counts only when it runs as this
// process's effective uid; on "_service" it must also answer a pull with both records.
boost::asio::awaitable<bool> ipc_probe_live_server_at(std::string_view postfix,
                                                      std::string socket_path);

// Sets up the channel's listener (folder, probe, clean-up, bind, socket mode, pid file).
boost::asio::awaitable<trov_common::Result<IpcAcceptor>> ipc_bind_listener(
    std::string_view postfix);
// The same for the socket at `socket_path` (its pid file beside it).
boost::asio::awaitable<trov_common::Result<IpcAcceptor>> ipc_bind_listener_at(
    std::string_view postfix, std::string socket_path);

// Accepts for ever: each stream becomes an IpcConnection (with kServiceMaxPayload on
// "_service"), is admitted on a protected channel, and is handed to `handler` as a new task.
boost::asio::awaitable<void> ipc_accept_connections(IpcAcceptor acceptor, std::string postfix,
                                                    IpcConnectionHandler handler);

// Binds the channel and accepts for ever; returns only the set-up error.
boost::asio::awaitable<trov_common::Error> ipc_accept_loop_with(std::string postfix,
                                                                IpcConnectionHandler handler);

// Runs ipc_accept_loop_with on a new single-threaded event loop on this thread, which also
// serves the main queue while it runs; returns only when the listener cannot be set up.
trov_common::Error ipc_serve_blocking_with(std::string_view postfix, IpcConnectionHandler handler);

}  // namespace corvend_remote::ipc
