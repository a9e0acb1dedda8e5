#pragma once

// Scripted peers of the network-probe tests, each a Python script under Debian's
// /usr/bin/python3 whose standard output goes to a log file read back here; ended by pid:
// - StunResponder: a STUN server answering with what real servers never send (see
//   stun_responder.py for the modes); it reports every datagram it got.
// - NatServer: the rendezvous server's side of the NAT probe on two adjacent ports P and P-1
//   of one address, each answering by a mode of its own (see nat_server.py).
// Used by one test thread each.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/net_peers/net_peers.h"

namespace trov_test {

// A script whose output lines are read back from its log file.
class ScriptPeer {
 public:
  ScriptPeer(const std::string& script, std::vector<std::string> args);
  bool ok() const { return process_ != nullptr && process_->pid() > 0; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Every line printed so far.
  std::vector<std::string> lines() const;
  // The words after `prefix` on the first line that starts with it, waiting up to 10 s.
  std::vector<std::string> wait_for(const std::string& prefix) const;

 protected:
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
};

class StunResponder : public ScriptPeer {
 public:
  StunResponder(const std::string& bind_address, const std::string& mode);
  std::uint16_t port() const { return port_; }
  // Datagrams received so far.
  std::size_t datagrams() const;

 private:
  std::uint16_t port_ = 0;
};

struct NatServerPlan {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;           // P; 0: a free pair
  std::string mode_a = "observed";  // port P
  std::string mode_b = "observed";  // port P-1
  std::string servers_a;            // "SERIAL,NAME,..." or empty
  std::string servers_b;
};

class NatServer : public ScriptPeer {
 public:
  explicit NatServer(NatServerPlan plan);
  std::uint16_t port() const { return port_; }  // P; P-1 is the second one
  // "conn" lines: (listening port, source port) per connection.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> connections() const;
  // "probe" lines: (listening port, serial) per NatProbe.
  std::vector<std::pair<std::uint16_t, std::int32_t>> probes() const;

 private:
  std::uint16_t port_ = 0;
};

}  // namespace trov_test
