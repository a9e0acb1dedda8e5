#pragma once

// The active-session gate: asks the agent of every graphical login session whether it has an
// active remote connection. Runs on the caller's thread (the update scheduler's) and blocks it;
// each check builds and drops a single-threaded event loop of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/updater/gui_sessions.h"

namespace corvend_remote::updater {

// The tools, fixed paths and time limits of the gate; the defaults are the production values.
struct SessionGateOptions {
  SessionGateOptions();

  GuiSessionTools tools;
  // Folder holding "<app name>.app" ("/Applications").
  std::string applications_dir;
  // The agent socket of a user: "/tmp/<app name>-<uid>/ipc".
  std::function<std::string(std::uint32_t uid)> agent_socket_path;
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds reply_timeout{1000};
};

// "<applications_dir>/<app>.app/Contents/MacOS/<app>" for the current application name.
std::string expected_agent_executable(const SessionGateOptions& options);

// True only when every user's agent confirmed it has no active connection; every failure,
// late or null reply counts as an active session.
bool no_active_session(const SessionGateOptions& options = {});
// The body of no_active_session, for a single-threaded event loop of the caller's.
boost::asio::awaitable<bool> query_user_sessions_idle(SessionGateOptions options);

}  // namespace corvend_remote::updater
