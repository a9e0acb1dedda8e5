#pragma once

// The WebSocket server of the link tests: tests/peers/ws_peer.py under /usr/bin/python3
// (python3-websockets), on 127.0.0.1 at a picked port, plain or TLS with a test certificate.
// Ready once its port accepts; ended by its pid. Used by one test thread.

#include <optional>
#include <string>

#include "tests/peers/net_peers/net_peers.h"

namespace trov_test {

class WsPeer : public Peer {
 public:
  // `cert_name`: one of TestCerts' names for TLS, or none for plain WebSocket. legacy: TLS 1.2
  // with AES128-SHA only (needs the "rsa" certificate).
  explicit WsPeer(std::optional<std::string> cert_name = std::nullopt, bool legacy = false);

  // "ws://127.0.0.1:P<path>" or "wss://localhost:P<path>".
  std::string url(const std::string& path = "/") const;

 private:
  bool secure_ = false;
};

}  // namespace trov_test
