#include "src/updater/session_gate.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/ipc/connection/connection.h"
#include "src/ipc/data/data.h"
#include "src/platform/process/executable_path.h"
#include "src/platform/process/peer_credentials.h"
#include "src/platform/process/same_file.h"

namespace corvend_remote::updater {
namespace {

using trov_common::Status;

// Whether `peer`, the listener on the agent socket, is `uid`'s agent of this application.
Status verify_agent_peer(std::uint32_t uid, const platform::PeerCredentials& peer,
                         const std::string& expected_agent) {
  auto rejected = [uid] {
    return trov_common::fail(fmt::format("Rejected user IPC peer for uid {}", uid));
  };
  if (!peer.uid || *peer.uid != uid) return rejected();
  if (!peer.pid || *peer.pid < 1) return rejected();
  const auto peer_path = platform::peer_executable_path(*peer.pid);
  if (!peer_path) return rejected();
  const auto agent_path = platform::canonical_path(expected_agent);
  if (!agent_path) return rejected();
  if (!platform::is_same_file(*peer_path, *agent_path)) return rejected();
  return {};
}

bool is_idle_reply(const ipc::Data& message) {
  const auto* reply = std::get_if<ipc::msg::HasNoActiveConns>(&message);
  return reply != nullptr && reply->value == true;
}

// Asks one user's agent; true only for a verified agent that confirms it is idle.
boost::asio::awaitable<bool> agent_reports_idle(std::uint32_t uid,
                                                const SessionGateOptions& options) {
  auto connection =
      co_await ipc::ipc_connect(options.agent_socket_path(uid), options.connect_timeout);
  if (!connection) co_return false;
  // The rejection text is not logged: the caller's deferral message is the only report.
  if (!verify_agent_peer(uid, connection->peer_credentials(), expected_agent_executable(options))) {
    co_return false;
  }
  if (!co_await ipc::ipc_send(*connection, ipc::Data(ipc::msg::HasNoActiveConns{}))) {
    co_return false;
  }
  const ipc::IpcNextResult reply =
      co_await ipc::ipc_next_timeout(*connection, options.reply_timeout);
  co_return reply && reply->has_value() && is_idle_reply(**reply);
}

}  // namespace

SessionGateOptions::SessionGateOptions()
    : applications_dir("/Applications"), agent_socket_path([](std::uint32_t uid) {
        return trov_common::paths::ipc_socket_dir(static_cast<uid_t>(uid), "") + "/ipc";
      }) {}

std::string expected_agent_executable(const SessionGateOptions& options) {
  const std::string app = trov_common::paths::app_name_setting();
  return trov_common::paths::path_join(options.applications_dir,
                                       app + ".app/Contents/MacOS/" + app);
}

bool no_active_session(const SessionGateOptions& options) {
  try {
    boost::asio::io_context loop(1);
    std::optional<bool> idle;
    boost::asio::co_spawn(
        loop, query_user_sessions_idle(options),
        [&idle](std::exception_ptr error, bool result) { idle = !error && result; });
    loop.run();
    return idle.value_or(false);
  } catch (...) {
    // An event loop that cannot be built or run: as strict as any other failure.
    return false;
  }
}

boost::asio::awaitable<bool> query_user_sessions_idle(SessionGateOptions options) {
  // The tools block this loop, which serves this one check alone.
  const std::vector<std::uint32_t> uids = gui_session_uids(options.tools);
  if (uids.empty()) co_return true;
  for (std::uint32_t uid : uids) {
    if (!co_await agent_reports_idle(uid, options)) co_return false;
  }
  co_return true;
}

}  // namespace corvend_remote::updater
