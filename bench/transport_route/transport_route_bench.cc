// Route set-up on loopback against bare baselines: a direct route against a plain Asio
// connect, a route through microsocks against a bare SOCKS5 handshake with it, and the
// built-in TLS configuration against a bare SSL_CTX loading the same bundle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/trov_common/src/socket_client/tcp_route.h"
#include "libs/trov_common/src/verifier/system_roots.h"
#include "libs/trov_common/src/verifier/tls_client_config.h"
#include "tests/peers/net_peers/net_peers.h"

namespace {

namespace asio = boost::asio;
using trov_common::socket_client::SocketAddress;

// Accepts and closes connections on 127.0.0.1 as fast as they come.
class AcceptCloser {
 public:
  // The port is left at 0, so bind lets the kernel choose one and getsockname has to follow it to
  // learn which. Listening starts before the constructor returns, so a benchmark may connect at
  // once; connections that arrive between two accepts wait in the backlog.
  AcceptCloser() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 512);
    thread_ = std::thread([this] {
      while (!stop_) {
        // The 50 ms timeout bounds how long the thread sleeps without looking at stop_. A timeout
        // or a failed poll goes back to that check.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  // The join has to come before the close: until the thread sees stop_ it still polls fd_, and a
  // closed descriptor number could be given to another socket.
  ~AcceptCloser() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string loopback_target(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Runs one route set-up to its end. The coroutine holds references to this function's locals,
// which works because io.run() returns only when the context has no work left. An exception is
// dropped by detached and leaves ok false, so it is reported like a failed route.
void run_route(asio::io_context& io, std::optional<trov_common::config::Socks5Server> proxy,
               const std::string& target, benchmark::State& state) {
  bool ok = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto link = co_await trov_common::socket_client::open_tcp_route_with(proxy, target,
                                                                             std::nullopt, 5000);
        ok = link.has_value();
      },
      asio::detached);
  io.run();
  // A context that ran out of work stays stopped; without the restart the next iteration's run()
  // would return at once with ok still false.
  io.restart();
  if (!ok) state.SkipWithError("route failed");
}

void BM_BareAsioConnect(benchmark::State& state) {
  AcceptCloser server;
  asio::io_context io;
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), server.port());
  for (auto _ : state) {
    // Opening and closing the socket are part of the measured time, as the socket lives for one
    // iteration.
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(to, ec);
    if (ec) state.SkipWithError("connect failed");
  }
}
BENCHMARK(BM_BareAsioConnect)->UseRealTime();

void BM_OpenTcpRouteDirect(benchmark::State& state) {
  AcceptCloser server;
  asio::io_context io;
  const std::string target = loopback_target(server.port());
  for (auto _ : state) run_route(io, std::nullopt, target, state);
}
BENCHMARK(BM_OpenTcpRouteDirect)->UseRealTime();

// A short send counts as failure and is not retried. MSG_NOSIGNAL makes a closed peer an error
// return where SIGPIPE would end the process.
bool write_all(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}
// TCP may deliver a reply in pieces, so this loops until size bytes are in. A closed connection
// (0) or an error (-1) gives false.
bool read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The bare handshake; with `bind_first` its socket is first bound to 0.0.0.0:0 with the
// reuse options, as every socket of the route is.
void bare_socks5(benchmark::State& state, bool bind_first) {
  AcceptCloser server;
  trov_test::Microsocks socks;
  if (!socks.ok()) {
    state.SkipWithError("microsocks did not start");
    return;
  }
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(socks.port());
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint16_t port = server.port();
  // A SOCKS5 connect request to an IPv4 address. The port goes high byte first: 40000 is 0x9C40
  // and becomes 0x9C, 0x40.
  const unsigned char request[10] = {5,
                                     1,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     1,
                                     static_cast<unsigned char>(port >> 8),
                                     static_cast<unsigned char>(port & 0xFF)};
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind_first) {
      // The options are set before bind because they affect how that bind treats the address.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    unsigned char reply[10];
    const unsigned char greeting[3] = {5, 1, 0};
    // The chain stops at the first failing step. The buffer is used twice: the two-byte answer to
    // the greeting is overwritten by the ten-byte answer to the request, so reply[1] is the
    // request's status, where 0 means success.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) == 0 &&
                    write_all(fd, greeting, 3) && read_exact(fd, reply, 2) &&
                    write_all(fd, request, sizeof request) && read_exact(fd, reply, 10) &&
                    reply[1] == 0;
    ::close(fd);
    if (!ok) state.SkipWithError("handshake failed");
  }
}
// The two variants differ only in the two setsockopt calls and the bind, so the gap between their
// times is the cost of those.
void BM_BareSocks5Handshake(benchmark::State& state) { bare_socks5(state, false); }
BENCHMARK(BM_BareSocks5Handshake)->UseRealTime();
void BM_BareSocks5HandshakeBoundSocket(benchmark::State& state) { bare_socks5(state, true); }
BENCHMARK(BM_BareSocks5HandshakeBoundSocket)->UseRealTime();

void BM_OpenTcpRouteSocks5(benchmark::State& state) {
  AcceptCloser server;
  trov_test::Microsocks socks;
  if (!socks.ok()) {
    state.SkipWithError("microsocks did not start");
    return;
  }
  asio::io_context io;
  const std::string target = loopback_target(server.port());
  const trov_common::config::Socks5Server settings{
      "socks5://127.0.0.1:" + std::to_string(socks.port()), "", ""};
  // The settings are copied into run_route's by-value parameter on each pass, so that copy is
  // measured too.
  for (auto _ : state) run_route(io, settings, target, state);
}
BENCHMARK(BM_OpenTcpRouteSocks5)->UseRealTime();

void BM_BareSslCtxWithBundle(benchmark::State& state) {
  // The path is looked up once, outside the loop; creating the context and loading the bundle into
  // it are repeated and timed.
  const std::string bundle = trov_common::verifier::system_trust_store_path();
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(ctx, bundle.c_str(), nullptr) != 1) {
      state.SkipWithError("bundle not loaded");
    }
    SSL_CTX_free(ctx);
  }
}
BENCHMARK(BM_BareSslCtxWithBundle);

void BM_TlsClientConfigVerifying(benchmark::State& state) {
  for (auto _ : state) {
    auto config = trov_common::verifier::tls_client_config(false);
    if (!config) state.SkipWithError("no configuration");
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_TlsClientConfigVerifying);

}  // namespace

BENCHMARK_MAIN();
