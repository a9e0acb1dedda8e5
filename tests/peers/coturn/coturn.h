#pragma once

// coturn from its Debian package as a test peer, in one of two modes:
// - STUN only, answering binding requests on the given listening addresses (loopback by
//   default, or addresses a test put into a network namespace of its own);
// - a TURN relay on 127.0.0.1 with one long-term credential (user, password, realm "test") and
//   loopback peers allowed, relaying on a port range of its own.
// coturn cannot bind port 0 and shares ports silently with another coturn (SO_REUSEPORT), so a
// port is picked here, the server counts as started only when it answers a binding request and
// no other process holds that port, and it is started again on another port otherwise. Ended by
// its pid. Used by one test thread each.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/net_peers/net_peers.h"

namespace trov_test {

struct TurnCredentials {
  std::string user = "u";
  std::string password = "p";
  std::string realm = "test";
};

class Coturn {
 public:
  // turnserver --stun-only on every address of `listen` (IPv4 or IPv6 literals).
  static std::unique_ptr<Coturn> stun_only(std::vector<std::string> listen = {"::1", "127.0.0.1"});
  // turnserver as a TURN relay on 127.0.0.1 with `credentials`.
  static std::unique_ptr<Coturn> turn(TurnCredentials credentials = {});

  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool ok() const { return process_ != nullptr; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The STUN/TURN port (UDP and TCP) on every listening address.
  std::uint16_t port() const { return port_; }
  // The relay port range of the TURN mode (0 in STUN-only mode).
  std::uint16_t min_relay_port() const { return min_relay_port_; }
  std::uint16_t max_relay_port() const { return max_relay_port_; }
  const TurnCredentials& credentials() const { return credentials_; }
  // "stun:127.0.0.1:P" / "turn:127.0.0.1:P" style URLs for the first listening address.
  std::string url(const std::string& scheme) const;
  // What the server wrote so far (its standard streams and its log file).
  std::string log() const;

 private:
  Coturn() = default;
  // Starts `argv_for(port, attempt)` until it answers on `listen_.front()` alone.
  template <class MakeArgv>
  void start(MakeArgv argv_for);

  TempDir dir_;
  std::vector<std::string> listen_;
  TurnCredentials credentials_;
  std::unique_ptr<PeerProcess> process_;
  std::string log_file_;
  std::uint16_t port_ = 0;
  std::uint16_t min_relay_port_ = 0;
  std::uint16_t max_relay_port_ = 0;
};

// Sends `datagram` from a fresh UDP socket to ip:port and returns the first datagram that comes
// back within `timeout`, or an empty vector.
std::vector<std::uint8_t> udp_exchange(const std::string& ip, std::uint16_t port,
                                       const std::vector<std::uint8_t>& datagram,
                                       std::chrono::milliseconds timeout);

// A STUN request (RFC 5389 header with a random transaction id) of `type` with the encoded
// `attributes`; `transaction_id`, when given, receives the 12 bytes of the id.
std::vector<std::uint8_t> stun_request(std::uint16_t type,
                                       const std::vector<std::uint8_t>& attributes,
                                       std::vector<std::uint8_t>* transaction_id = nullptr);

// Sends one STUN binding request (RFC 5389, random transaction id) from a fresh UDP socket to
// ip:port and returns the first datagram that comes back within `timeout`, or an empty vector.
// `transaction_id`, when given, receives the 12 bytes of the id used.
std::vector<std::uint8_t> stun_binding_exchange(
    const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout,
    std::vector<std::uint8_t>* transaction_id = nullptr);

// Whether a datagram is a binding success response for `transaction_id`.
bool is_binding_success(const std::vector<std::uint8_t>& datagram,
                        const std::vector<std::uint8_t>& transaction_id);

}  // namespace trov_test
