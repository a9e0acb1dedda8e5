#include "src/platform/service_main.h"

#include <cstdio>
#include <string_view>

#include "libs/trov_common/src/log/file_logging.h"
#include "src/common/custom_client/custom_client.h"
#include "src/platform/daemon/service_daemon.h"
#include "src/platform/launchd_plists.h"
#include "src/platform/process_setup.h"
#include "src/platform/start_arguments.h"

namespace corvend_remote::platform {
namespace {

constexpr std::string_view kWritePlistsArg = "--write-plists";

// No custom-client file and no logging here: the job definitions always come from the
// built-in templates, and the writer's messages go nowhere.
int run_write_plists_mode() {
  auto written = write_launchd_plists();
  if (written) return 0;
  std::fprintf(stderr, "Failed to write plists: %s\n", written.error().message.c_str());
  return 1;
}

// Daemon mode: the custom-client file, logging, then the daemon itself on this thread.
int run_daemon_mode() {
  // Before logging exists, so its failures go nowhere; it may rename the log folder.
  common::apply_custom_client_file();
  // Releasing the handle at once flushes; the logger stays installed for the process's life.
  (void)trov_common::log::setup_file_logging("service");
  run_service_daemon();
  return 0;
}

}  // namespace

int run_service_main(int argc, char** argv) {
  prepare_process();
  record_start_arguments(argc, argv);
  // Only argv[1] decides, byte for byte; later arguments are ignored.
  if (argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == kWritePlistsArg) {
    return run_write_plists_mode();
  }
  return run_daemon_mode();
}

}  // namespace corvend_remote::platform
