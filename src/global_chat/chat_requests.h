#pragma once

// Routing of GlobalChat requests that arrive over IPC: the subscribe commands turn the
// connection into a relay of the account's envelopes, the attachment commands run as file
// requests, and every other command runs as a chat command and is answered under its own
// command with the reply's compact JSON. Runs on the connection's task of the IPC loop.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/global_chat/subscribe_request.h"
#include "src/global_chat/subscriptions.h"
#include "src/ipc/connection/connection.h"
#include "src/ipc/data/data.h"

namespace corvend_remote::global_chat {

// Whether `command` is one of the three subscribe commands.
bool is_chat_subscribe_command(std::string_view command) noexcept;
// Whether `command` is one of the three attachment commands.
bool is_chat_attachment_command(std::string_view command) noexcept;

// Pushes the subscription's envelopes to `connection` as "event" messages until the client
// sends anything (consumed and dropped), a send fails or the task is cancelled. One read
// stays outstanding for the whole relay, beside the sends.
boost::asio::awaitable<void> serve_chat_subscription(ipc::IpcConnection& connection,
                                                     ChatSubscription& subscription);

// Handles one GlobalChat request on `connection`. A failed reply is logged at trace level and
// the connection goes on. A malformed subscribe request gets no reply.
boost::asio::awaitable<void> handle_global_chat_request(ipc::IpcConnection& connection,
                                                        ipc::msg::GlobalChat request);

// Starts the throttle of the "files" warning afresh, ticked at `now` (empty: the steady clock).
void ResetTransferHubThrottleForTesting(
    std::function<std::chrono::steady_clock::time_point()> now = {});
// Replaces the wait for a free slot of "files" and "attachment-local" (4 s).
void SetAttachmentSlotWaitForTesting(std::chrono::nanoseconds wait);

}  // namespace corvend_remote::global_chat
