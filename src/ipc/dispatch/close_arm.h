#pragma once

// The Close request: releases held keys, turns privacy mode off for a "--server" process, removes
// the main channel's socket of a process started without an option, starts a new instance of
// the application unless the UI job itself is closing, and ends the process. Runs on the
// connection's task; its waits suspend only that task.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvend_remote::ipc {

// The launchd label of the product's UI job.
inline constexpr char kUiJobLabel[] = "io.corvend.remote.ui";

// What Close does to the outside world; tests record these instead.
struct CloseActions {
  std::function<void(int status)> end_process;                  // flush the log, then _exit
  std::function<void(const std::string& app_name)> launch_app;  // a new application instance
  std::function<std::optional<std::string>()> service_name;     // XPC_SERVICE_NAME
};

// Handles Close; returns only when the end_process action returns (never in production).
boost::asio::awaitable<void> handle_close_request();

// Replaces the actions (an empty member keeps the production one); {} restores them all.
void SetCloseActionsForTesting(CloseActions actions);

}  // namespace corvend_remote::ipc
