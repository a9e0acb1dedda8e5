// A server of the dispatcher for whole-binary tests: records its start arguments as `service`
// does, logs to files ("arm_server") and serves the channel named by ARM_SERVER_POSTFIX (default
// the main channel "") through the real listener and dispatcher on its main thread.
//
// Started with "--check-hwcodec-config" it is the hardware-codec probe child instead: appends
// one line to the file ARM_SERVER_PROBE_LOG, sleeps ARM_SERVER_PROBE_SLEEP_MS (default 200) and
// exits with ARM_SERVER_PROBE_STATUS (default 3).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/trov_common/src/log/file_logging.h"
#include "src/ipc/dispatch/serve.h"
#include "src/platform/process_setup.h"
#include "src/platform/start_arguments.h"

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::move(fallback);
}

int probe_child() {
  const std::string log = env_or("ARM_SERVER_PROBE_LOG", "");
  if (!log.empty()) {
    if (std::FILE* f = std::fopen(log.c_str(), "a")) {
      std::fprintf(f, "probe %d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  ::usleep(static_cast<useconds_t>(std::atoi(env_or("ARM_SERVER_PROBE_SLEEP_MS", "200").c_str())) *
           1000u);
  return std::atoi(env_or("ARM_SERVER_PROBE_STATUS", "3").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--check-hwcodec-config") return probe_child();
  corvend_remote::platform::prepare_process();
  corvend_remote::platform::record_start_arguments(argc, argv);
  (void)trov_common::log::setup_file_logging("arm_server");
  const std::string postfix = env_or("ARM_SERVER_POSTFIX", "");
  auto error = corvend_remote::ipc::ipc_serve_blocking(postfix);
  std::fprintf(stderr, "arm_server: %s\n", error.message.c_str());
  return 70;
}
