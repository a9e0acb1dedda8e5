/*
 * Carries out a Close request through three replaceable actions, so the same sequence can run in a
 * test without ending the process. Start arguments choose the path: a process started with an
 * option ends at once with status 255, while one started without tries to remove its socket, may
 * launch a successor, and ends with status 1.
 */
#include "src/ipc/dispatch/close_arm.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "libs/trov_common/src/lib/timing.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/ipc/fs/socket_dir.h"
#include "src/platform/app_launcher.h"
#include "src/platform/start_arguments.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/input_service/stuck_keys.h"

namespace corvend_remote::ipc {
namespace {

constexpr char kLogTarget[] = "corvend_remote::ipc";
constexpr float kLaunchDelaySeconds = 1.5f;
constexpr float kExitDelaySeconds = 0.3f;

// No clean-up runs: the process ends where it stands, as the session expects.
void end_process_now(int status) {
  // _exit skips atexit handlers and static destructors, so log lines still buffered would be lost
  // without this flush.
  trov_common::log::flush();
  ::_exit(status);
}

void launch_app(const std::string& app_name) {
  (void)platform::launch_new_app_instance(app_name);  // a failure to start is ignored
}

std::optional<std::string> service_name() {
  const char* value = std::getenv("XPC_SERVICE_NAME");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::mutex& actions_lock() {
  static std::mutex lock;
  return lock;
}

CloseActions& test_actions() {
  static CloseActions actions;
  return actions;
}

// Works on a copy, so the lock is released before the caller suspends and a later replacement does
// not affect a Close already running.
CloseActions current_actions() {
  std::lock_guard guard(actions_lock());
  CloseActions actions = test_actions();
  if (!actions.end_process) actions.end_process = end_process_now;
  if (!actions.launch_app) actions.launch_app = launch_app;
  if (!actions.service_name) actions.service_name = service_name;
  return actions;
}

}  // namespace

boost::asio::awaitable<void> handle_close_request() {
  const CloseActions actions = current_actions();
  LOG_INFO(kLogTarget, "Receive close message");
  server::input_service::fix_key_down_timeout_at_exit();
  if (platform::started_with_server_arg()) {
    (void)privacy_mode::disable_current_privacy_backend(0, PrivacyModeState::OffByPeer);
  }
  if (!platform::started_without_option_arg()) {
    actions.end_process(255);
    // Reached only when a replaced action returns; without it the test would run on into the
    // relaunch path.
    co_return;
  }
  (void)ipc_fs::remove_socket_in_owned_dir(trov_common::paths::ipc_socket_path(""));
  // An unset variable differs from the label too, so a process without XPC_SERVICE_NAME also
  // launches a successor. Removal of the old socket has been tried by then.
  if (actions.service_name() != std::optional<std::string>(kUiJobLabel)) {
    co_await trov_common::lib::sleep_seconds(kLaunchDelaySeconds);
    actions.launch_app(trov_common::paths::app_name_setting());
  }
  co_await trov_common::lib::sleep_seconds(kExitDelaySeconds);
  actions.end_process(1);
}

void SetCloseActionsForTesting(CloseActions actions) {
  std::lock_guard guard(actions_lock());
  test_actions() = std::move(actions);
}

}  // namespace corvend_remote::ipc
