#pragma once

// The options that decide how the service reaches its servers, its audio devices and account
// access, taken before a request changes options and compared with the values in force after
// it. Runs on the IPC loop thread; every value is read through the layered option lookup.

#include <string>
#include <vector>

namespace corvend_remote::ipc {

struct RestartOptionsSnapshot {
  std::string stop_service;
  std::vector<std::string> server_list;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
  bool account_access = false;

  bool operator==(const RestartOptionsSnapshot&) const = default;
};

// The restart-relevant options as they are now.
RestartOptionsSnapshot capture_restart_options();

// Compares `before` with the options now in force and raises the matching effects: TLS caches
// cleared, rendezvous restart, audio restart, voice-call input, account-access revocation.
void apply_restart_effects(const RestartOptionsSnapshot& before);

}  // namespace corvend_remote::ipc
