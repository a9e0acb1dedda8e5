#pragma once

// Loopback listeners written for the tests (not real programs): an echo server, a scripted
// byte peer, one that never speaks, one whose backlog is full (connects hang), and a
// forwarder that counts connections. Each listens on 127.0.0.1 with a port picked by the
// kernel and runs on threads of its own; destroying it stops it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace trov_test {

// Whether `done()` holds within a second (the listeners count on their own threads).
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Runs `make()`'s coroutine on a fresh loop until it finishes.
template <class Make>
auto run_on_loop(Make make) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return future.get();
}

inline int listen_loopback(std::uint16_t& port, int backlog = 16, bool v6 = false) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin6_port);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ::listen(fd, backlog);
  return fd;
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts connections and hands each to `serve` on a thread of its own.
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve, bool v6 = false) : serve_(std::move(serve)) {
    fd_ = listen_loopback(port_, 16, v6);
    thread_ = std::thread([this] { loop(); });
  }
  virtual ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::lock_guard guard(lock_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : open_) ::close(c);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // The client-side ports of the accepted connections, in order.
  std::vector<std::uint16_t> peer_ports() {
    std::lock_guard guard(lock_);
    return peer_ports_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard guard(lock_);
      peer_ports_.push_back(peer.ss_family == AF_INET6
                                ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port));
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve_(c); });
    }
  }

  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::uint16_t> peer_ports_;
  std::vector<std::thread> workers_;
};

inline void write_all_fd(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Echoes every byte back.
class EchoServer : public Listener {
 public:
  explicit EchoServer(bool v6 = false)
      : Listener(
            [](int c) {
              char buf[4096];
              while (true) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) return;
                write_all_fd(c, std::string(buf, static_cast<std::size_t>(n)));
              }
            },
            v6) {}
};

// Reads a request head (up to "\r\n\r\n"), records it, sends `reply`, then closes or holds.
class ScriptedPeer : public Listener {
 public:
  explicit ScriptedPeer(std::string reply, bool close_after = true)
      : Listener([this, reply = std::move(reply), close_after](int c) {
          std::string head;
          char ch;
          while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) {
            head += ch;
          }
          {
            std::lock_guard guard(heads_lock_);
            heads_.push_back(head);
          }
          write_all_fd(c, reply);
          if (close_after) {
            ::shutdown(c, SHUT_WR);
          } else {
            char buf[256];
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
          }
        }) {}
  std::vector<std::string> heads() {
    std::lock_guard guard(heads_lock_);
    return heads_;
  }

 private:
  std::mutex heads_lock_;
  std::vector<std::string> heads_;
};

// Accepts and then neither reads nor writes until the other side goes.
class SilentPeer : public Listener {
 public:
  SilentPeer()
      : Listener([](int c) {
          char buf[256];
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
        }) {}
};

// A listener that never accepts, its queue filled: further connects hang.
class FullBacklogListener {
 public:
  FullBacklogListener() {
    fd_ = listen_loopback(port_, 0);
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port_);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullBacklogListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Forwards each connection to 127.0.0.1:target and counts the connections.
class CountingForwarder : public Listener {
 public:
  explicit CountingForwarder(std::uint16_t target)
      : Listener([target](int c) {
          const int up = connect_loopback(target);
          if (up < 0) return;
          std::thread back([c, up] {
            char buf[4096];
            while (true) {
              const ssize_t n = ::recv(up, buf, sizeof buf, 0);
              if (n <= 0) break;
              write_all_fd(c, std::string(buf, static_cast<std::size_t>(n)));
            }
            ::shutdown(c, SHUT_WR);
          });
          char buf[4096];
          while (true) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            write_all_fd(up, std::string(buf, static_cast<std::size_t>(n)));
          }
          ::shutdown(up, SHUT_RDWR);
          back.join();
          ::close(up);
        }) {}
};

}  // namespace trov_test
