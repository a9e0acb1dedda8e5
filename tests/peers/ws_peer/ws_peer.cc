/*
 * Starts the Python WebSocket server on a picked port and builds the matching URL. The constructor
 * tries up to five ports and publishes the port and process in the base class once the server
 * accepts connections; if python3 is absent or no attempt succeeds, neither is set.
 */
#include "tests/peers/ws_peer/ws_peer.h"

#include <memory>
#include <vector>

namespace trov_test {

WsPeer::WsPeer(std::optional<std::string> cert_name, bool legacy) : secure_(cert_name.has_value()) {
  if (!have_program("/usr/bin/python3")) return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = pick_free_port();
    std::vector<std::string> argv{"/usr/bin/python3", TROV_WS_PEER_SCRIPT, "--port",
                                  std::to_string(port)};
    if (cert_name) {
      argv.insert(argv.end(),
                  {"--cert", test_certs().pem(*cert_name), "--key", test_certs().key(*cert_name)});
    }
    if (legacy) argv.push_back("--legacy");
    // The process stays local until it proves ready, so a failed attempt is dropped before the
    // next begins.
    auto process = std::make_unique<PeerProcess>(
        argv, dir_.file("ws_peer" + std::to_string(attempt) + ".log"));
    if (process->pid() > 0 && wait_until_accepting(port, *process)) {
      port_ = port;
      process_ = std::move(process);
      return;
    }
    // Another test took the port between the pick and the bind: try another one.
  }
}

std::string WsPeer::url(const std::string& path) const {
  return (secure_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + path;
}

}  // namespace trov_test
