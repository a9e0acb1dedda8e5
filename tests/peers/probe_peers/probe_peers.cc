/*
 * Runs Python scripts as network peers and learns what they do from the lines they print.
 * ScriptPeer starts the script with its output going to a log file, and wait_for polls that file
 * for a line with a given prefix. StunResponder and NatServer use it to get their port, then count
 * or parse later lines to report the traffic seen. Each query reads the whole log again, so
 * results grow while the script runs.
 */
#include "tests/peers/probe_peers/probe_peers.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace trov_test {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

// Splits on any run of whitespace, so an empty or blank line gives no words.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// env -i clears the inherited environment and then executes Python in its own place, so the pid of
// process_ is that of the interpreter. The -u switch turns off output buffering; without it, lines
// could sit in Python's buffer while wait_for runs out of time. Arguments after the script path go
// to the script.
ScriptPeer::ScriptPeer(const std::string& script, std::vector<std::string> args) {
  // The generated protocol module in the pure-Python runtime; nothing else from the
  // environment decides which Python or which modules run.
  std::vector<std::string> argv{"/usr/bin/env",
                                "-i",
                                std::string("PYTHONPATH=") + TROV_TEST_PROTO_PY_DIR,
                                "PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python",
                                "PYTHONDONTWRITEBYTECODE=1",
                                kPython,
                                "-u",
                                std::string(TROV_PROBE_PEERS_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<PeerProcess>(argv, dir_.file("out.log"));
}

std::vector<std::string> ScriptPeer::lines() const {
  std::vector<std::string> out;
  if (!process_) return out;
  std::istringstream in(process_->log());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the words after the prefix of the first matching line: "port 3478" with the prefix "port
// " gives {"3478"}. The result is empty after 10 seconds or once ok() is false, so callers check
// the number of words.
std::vector<std::string> ScriptPeer::wait_for(const std::string& prefix) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ok() && std::chrono::steady_clock::now() < end) {
    for (const std::string& line : lines()) {
      if (line.rfind(prefix, 0) == 0) return words_of(line.substr(prefix.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

StunResponder::StunResponder(const std::string& bind_address, const std::string& mode)
    : ScriptPeer("stun_responder.py", {"--bind", bind_address, "--mode", mode}) {
  // The base constructor has already started the script, so its output can be awaited here;
  // without a port line port_ is left as it was.
  const auto words = wait_for("port ");
  if (words.size() == 1) port_ = static_cast<std::uint16_t>(std::stoi(words[0]));
}

std::size_t StunResponder::datagrams() const {
  std::size_t n = 0;
  // The comparison adds 1 for a line that starts with "got " and 0 otherwise.
  for (const std::string& line : lines()) n += line.rfind("got ", 0) == 0;
  return n;
}

// The lambda runs before the base class is constructed, so it may use only plan and no member of
// this object. Empty server lists are left out of the command line.
NatServer::NatServer(NatServerPlan plan)
    : ScriptPeer("nat_server.py", [&] {
        std::vector<std::string> args{"--host", plan.host,   "--port", std::to_string(plan.port),
                                      "--a",    plan.mode_a, "--b",    plan.mode_b};
        if (!plan.servers_a.empty()) args.insert(args.end(), {"--servers-a", plan.servers_a});
        if (!plan.servers_b.empty()) args.insert(args.end(), {"--servers-b", plan.servers_b});
        return args;
      }()) {
  const auto words = wait_for("ports ");
  // The line must carry two words, of which the first becomes port_.
  if (words.size() == 2) port_ = static_cast<std::uint16_t>(std::stoi(words[0]));
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> NatServer::connections() const {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  for (const std::string& line : lines()) {
    const auto w = words_of(line);
    // Other kinds of line share this log, so both the word count and the tag must match. "conn
    // 40000 3478" becomes the pair (40000, 3478).
    if (w.size() == 3 && w[0] == "conn") {
      out.emplace_back(static_cast<std::uint16_t>(std::stoi(w[1])),
                       static_cast<std::uint16_t>(std::stoi(w[2])));
    }
  }
  return out;
}

std::vector<std::pair<std::uint16_t, std::int32_t>> NatServer::probes() const {
  std::vector<std::pair<std::uint16_t, std::int32_t>> out;
  for (const std::string& line : lines()) {
    const auto w = words_of(line);
    if (w.size() == 3 && w[0] == "probe") {
      // The second number stays signed, so "probe 40000 -1" gives (40000, -1).
      out.emplace_back(static_cast<std::uint16_t>(std::stoi(w[1])), std::stoi(w[2]));
    }
  }
  return out;
}

}  // namespace trov_test
