#pragma once

// Routing of GlobalChat requests that arrive over IPC: the subscribe commands (a relay on the
// connection) and the attachment commands (file requests) are recognised here; every other
// command runs as a chat command and is answered under its own command with the reply's
// compact JSON. Runs on the connection's task of the IPC loop.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/ipc/connection/connection.h"
#include "src/ipc/data/data.h"

namespace corvend_remote::global_chat {

// Whether `command` is one of the three subscribe commands.
bool is_chat_subscribe_command(std::string_view command) noexcept;
// Whether `command` is one of the three attachment commands.
bool is_chat_attachment_command(std::string_view command) noexcept;

// Handles one GlobalChat request on `connection`. A failed reply is logged at trace level and
// the connection goes on. Subscribe and attachment commands get no reply yet.
boost::asio::awaitable<void> handle_global_chat_request(ipc::IpcConnection& connection,
                                                        ipc::msg::GlobalChat request);

}  // namespace corvend_remote::global_chat
