// A server of the dispatcher for whole-binary tests: records its start arguments as `service`
// does, logs to files ("arm_server") and serves the channel named by ARM_SERVER_POSTFIX (default
// the main channel "") through the real listener and dispatcher on its main thread.
//
// ARM_SERVER_PRESS_KEYS (control-key numbers separated by commas) are pressed through the
// injector and recorded as held before serving, as a session's input would leave them.
//
// Started with "--check-hwcodec-config" it is the hardware-codec probe child instead: appends
// one line to the file ARM_SERVER_PROBE_LOG, sleeps ARM_SERVER_PROBE_SLEEP_MS (default 200) and
// exits with ARM_SERVER_PROBE_STATUS (default 3).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/tamsu/src/macos/macos_impl/input_injector.h"
#include "libs/trov_common/src/log/file_logging.h"
#include "src/ipc/dispatch/serve.h"
#include "src/platform/process_setup.h"
#include "src/platform/start_arguments.h"
#include "src/server/input_service/control_keys.h"
#include "src/server/input_service/stuck_keys.h"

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

void press_keys(const std::string& list) {
  namespace tamsu_impl = tamsu::macos::macos_impl;
  namespace input = corvend_remote::server::input_service;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const int number = std::atoi(list.substr(start, comma - start).c_str());
    start = comma + 1;
    auto it = input::control_key_table().find(number);
    if (it == input::control_key_table().end()) continue;
    tamsu_impl::with_input_injector([&](tamsu_impl::InputInjector& injector) {
      const std::uint16_t code = tamsu_impl::mac_keycode_for_key(injector, it->second);
      if (!injector.event_source || !injector.platform) return;
      auto event = injector.event_source->keyboard_event(code, true);
      if (!event) return;
      tamsu_impl::post_marked_key_event(injector.platform->events(), injector.modifier_flags,
                                        injector.ignore_flags, std::move(*event), code);
    });
    input::record_key_state(input::KeyNumber{static_cast<std::uint64_t>(number)}, true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--check-hwcodec-config") return probe_child();
  corvend_remote::platform::prepare_process();
  corvend_remote::platform::record_start_arguments(argc, argv);
  (void)trov_common::log::setup_file_logging("arm_server");
  press_keys(env_or("ARM_SERVER_PRESS_KEYS", ""));
  const std::string postfix = env_or("ARM_SERVER_POSTFIX", "");
  auto error = corvend_remote::ipc::ipc_serve_blocking(postfix);
  std::fprintf(stderr, "arm_server: %s\n", error.message.c_str());
  return 70;
}
