/*
 * Runs the daemon's two jobs side by side: the update scheduler on a thread of its own and the IPC
 * service on the calling thread. The scheduler is started first because the serve call blocks. A
 * scheduler that fails to start is only logged, while the end of the serve call ends the function.
 */
#include "src/platform/daemon/service_daemon.h"

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/thread/thread.h"
#include "src/ipc/dispatch/serve.h"
#include "src/platform/current_username.h"
#include "src/updater/scheduler.h"

namespace corvend_remote::platform {
namespace {

constexpr char kLogTarget[] = "corvend_remote::platform::macos";
constexpr char kUpdaterTarget[] = "corvend_remote::updater";
constexpr char kServicePostfix[] = "_service";

}  // namespace

void run_service_daemon() {
  // The level is tested first so that the password database is not queried for a line nobody would
  // see.
  if (trov_common::log::enabled(trov_common::log::Level::Info, kLogTarget)) {
    LOG_INFO(kLogTarget, "Username: {}", current_username());
  }
  // Detached and never waited for: the channel is served whether or not the thread exists.
  trov_common::thread::ThreadOptions options;
  options.name = updater::kSchedulerThreadName;
  auto started = trov_common::thread::spawn_detached([] { updater::auto_update_thread_main(); },
                                                     std::move(options));
  if (!started) {
    LOG_ERROR(kUpdaterTarget, "[root-update] Failed to start scheduler thread: {}",
              started.error().message);
  }
  const trov_common::Error error = ipc::ipc_serve_blocking(kServicePostfix);
  LOG_ERROR(kLogTarget, "Failed to start ipc_service: {}", error.message);
}

}  // namespace corvend_remote::platform
