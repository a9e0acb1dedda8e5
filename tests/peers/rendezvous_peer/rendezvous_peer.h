#pragma once

// Runs the Python rendezvous server stand-in (rendezvous_peer.py, under Debian's
// /usr/bin/python3 with PyNaCl and pure-Python protobuf) and talks to it over its standard
// input and output. The peer is ended by its pid when the object goes. Used by one test
// thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trov_test {

class RendezvousPeer {
 public:
  // Starts "serve" with `args` and reads the port it listens on; port() is 0 on failure.
  explicit RendezvousPeer(std::vector<std::string> args);
  ~RendezvousPeer();
  RendezvousPeer(const RendezvousPeer&) = delete;
  RendezvousPeer& operator=(const RendezvousPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The next line the peer printed, or none when it printed nothing within `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next line that starts with `prefix` (skipping others), without the prefix.
  std::optional<std::string> next_line_starting(const std::string& prefix);
  // Sends one command ("raw HEX", "packet HEX", "close") and waits for its "ok".
  bool command(const std::string& line);

  // Runs the script once with `args` (e.g. "seal ...") and returns its first output line.
  static std::optional<std::string> run_tool(const std::vector<std::string>& args);

 private:
  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::string pending_;
  std::uint16_t port_ = 0;
};

// Lower-case hex of `bytes`, and back.
std::string to_hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> from_hex(const std::string& hex);

}  // namespace trov_test
