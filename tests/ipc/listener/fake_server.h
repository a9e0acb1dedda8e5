#pragma once

// A Unix-socket server in a forked child, optionally under another uid, that answers every
// connection with fixed bytes. The child inherits nothing but the prepared bytes, so it needs
// no locks of the test process.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace corvend_remote::ipc::testing {

class FakeServer {
 public:
  // Listens at `path` as `uid` (bound as the caller, so the folder may be root's) and writes
  // `reply` (when set) after the first bytes of each connection arrive.
  FakeServer(const std::string& path, std::optional<std::string> reply, uid_t uid = ::geteuid())
      : reply_(std::move(reply)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                                 ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(3);
      }
      if (::listen(s, 16) != 0) ::_exit(4);
      (void)!::write(fds[1], "L", 1);
      for (;;) {
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        (void)!::write(fds[1], "C", 1);
        char buf[4096];
        if (::read(c, buf, sizeof buf) > 0 && reply_) {
          (void)!::write(c, reply_->data(), reply_->size());
        }
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }
    }
    ::close(fds[1]);
    events_ = fds[0];
    char ready = 0;
    ready_ = pid_ > 0 && ::read(events_, &ready, 1) == 1 && ready == 'L';
  }
  ~FakeServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (events_ >= 0) ::close(events_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Connections accepted so far.
  int connections() {
    pollfd p{events_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      char c = 0;
      if (::read(events_, &c, 1) != 1) break;
      if (c == 'C') ++connections_;
    }
    return connections_;
  }

 private:
  std::optional<std::string> reply_;
  pid_t pid_ = -1;
  int events_ = -1;
  bool ready_ = false;
  int connections_ = 0;
};

}  // namespace corvend_remote::ipc::testing
