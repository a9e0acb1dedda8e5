/*
 * Spawns the Python script with pipes on its standard input and output and exchanges text lines
 * with it. The constructor starts a long-running "serve" process and learns its port from the
 * first line; run_tool starts a separate process for a single answer. Both go through
 * spawn_script, read_line and end_child. Bytes read past a line end wait in pending_, so the next
 * read must use the same buffer.
 */
#include "tests/peers/rendezvous_peer/rendezvous_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern "C" char** environ;

namespace trov_test {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

// Spawns the script with `args`; its standard input and output become pipes.
pid_t spawn_script(const std::vector<std::string>& args, int& to_child, int& from_child) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies that dup2 places at
  // 0 and 1, which do not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);

  std::vector<std::string> argv_storage{kPython, TROV_RENDEZVOUS_PEER_SCRIPT};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_storage, so it must be complete before this loop and outlive the
  // spawn call.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The generated protocol module, in the pure-Python protobuf runtime; nothing else from
  // the environment decides which Python or which modules run.
  std::vector<std::string> env_storage{
      std::string("PYTHONPATH=") + TROV_TEST_PROTO_PY_DIR,
      "PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python", "PYTHONDONTWRITEBYTECODE=1",
      "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent's ends are handed over even when the spawn failed and pid is -1, so the destructor
  // closes them by descriptor, not by pid.
  to_child = in[1];
  from_child = out[0];
  return pid;
}

std::optional<std::string> read_line(int fd, std::string& pending,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The buffer is searched before the clock is checked, so a line that already arrived is
    // returned even with no time left. With "a\nb\n" pending, one call returns "a" and leaves
    // "b\n".
    const std::size_t end = pending.find('\n');
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again; the deadline check above then decides, so
    // interruptions do not extend the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

void end_child(pid_t pid) {
  // A pid of -1 must not reach kill, where it means all processes the caller may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

RendezvousPeer::RendezvousPeer(std::vector<std::string> args) {
  // A peer that dies must fail the test, not kill it when a command is written.
  ::signal(SIGPIPE, SIG_IGN);
  args.insert(args.begin(), "serve");
  pid_ = spawn_script(args, to_peer_, from_peer_);
  if (pid_ <= 0) return;
  // The wait for the port line also makes sure that the peer is listening before a test connects.
  // Without such a line port_ stays 0.
  const std::optional<std::string> first = next_line();
  if (first && first->rfind("port ", 0) == 0) {
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }
}

RendezvousPeer::~RendezvousPeer() {
  end_child(pid_);
  if (to_peer_ >= 0) ::close(to_peer_);
  if (from_peer_ >= 0) ::close(from_peer_);
}

std::optional<std::string> RendezvousPeer::next_line(std::chrono::milliseconds timeout) {
  return read_line(from_peer_, pending_, timeout);
}

// Lines that do not match are consumed and lost to later calls. The timeout applies to each line
// anew, so a peer that keeps printing can hold this longer than ten seconds.
std::optional<std::string> RendezvousPeer::next_line_starting(const std::string& prefix) {
  while (std::optional<std::string> line = next_line()) {
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
  return std::nullopt;
}

// Output printed before the "ok" is discarded, so a test that needs those lines must read them
// before it sends the command.
bool RendezvousPeer::command(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(to_peer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return false;
  }
  return next_line_starting("ok").has_value();
}

std::optional<std::string> RendezvousPeer::run_tool(const std::vector<std::string>& args) {
  int to_child = -1;
  int from_child = -1;
  const pid_t pid = spawn_script(args, to_child, from_child);
  if (pid <= 0) return std::nullopt;
  ::close(to_child);
  std::string pending;
  std::optional<std::string> line = read_line(from_child, pending, std::chrono::seconds(20));
  ::close(from_child);
  end_child(pid);
  return line;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Takes two digits at a time and ignores an odd last one: "5a0" gives the single byte 0x5a.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace trov_test
