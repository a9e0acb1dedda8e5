// The NAT-type measurement and one IPv6 STUN query on loopback against bare baselines in the
// same run: probe_nat_type with its own event loop against two blocking connects with one
// framed NatProbe and its reply each, to the same scripted rendezvous server; stun_query_ipv6
// (resolve, socket, exchange) against a bare binding exchange from a fresh socket, with the same
// coturn on [::1].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/options.h"
#include "src/common/network_probes/ipv6_discovery.h"
#include "src/common/network_probes/nat_test.h"
#include "tests/peers/coturn/coturn.h"
#include "tests/peers/probe_peers/probe_peers.h"

namespace {

namespace asio = boost::asio;
namespace common = corvend_remote::common;

// A private HOME, so the measurement's settings land in a configuration of the bench's own.
void use_private_home() {
  static trov_test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
}

trov_test::NatServer& nat_server() {
  static trov_test::NatServer server(trov_test::NatServerPlan{});
  return server;
}

trov_test::Coturn& coturn() {
  static std::unique_ptr<trov_test::Coturn> server = trov_test::Coturn::stun_only({"::1"});
  return *server;
}

void BM_ProbeNatType(benchmark::State& state) {
  use_private_home();
  if (nat_server().port() == 0) return state.SkipWithError("the NAT server did not start");
  trov_common::config::store_option("custom-rendezvous-server",
                                    "127.0.0.1:" + std::to_string(nat_server().port()));
  for (auto _ : state) {
    asio::io_context io(1);
    auto done = asio::co_spawn(io, common::probe_nat_type(), asio::use_future);
    io.run();
    auto result = done.get();
    if (!result || !*result) return state.SkipWithError("the probe failed");
  }
}
BENCHMARK(BM_ProbeNatType)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One blocking connect to `port`, the framed NatProbe (serial 3) and its framed reply.
bool bare_probe(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const unsigned char kProbe[] = {0x14, 0xA2, 0x01, 0x02, 0x08, 0x03};
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::send(fd, kProbe, sizeof kProbe, MSG_NOSIGNAL) == sizeof kProbe;
  unsigned char header = 0;
  ok = ok && ::recv(fd, &header, 1, MSG_WAITALL) == 1 && (header & 3) == 0;
  unsigned char payload[64];
  const std::size_t length = header >> 2;
  ok = ok && ::recv(fd, payload, length, MSG_WAITALL) == static_cast<ssize_t>(length);
  ::close(fd);
  return ok;
}

void BM_BareNatProbePair(benchmark::State& state) {
  if (nat_server().port() == 0) return state.SkipWithError("the NAT server did not start");
  for (auto _ : state) {
    if (!bare_probe(nat_server().port()) || !bare_probe(nat_server().port() - 1)) {
      return state.SkipWithError("the bare probe failed");
    }
  }
}
BENCHMARK(BM_BareNatProbePair)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StunQueryIpv6(benchmark::State& state) {
  if (!coturn().ok()) return state.SkipWithError("coturn did not start");
  const std::string server = "[::1]:" + std::to_string(coturn().port());
  asio::io_context io(1);
  for (auto _ : state) {
    auto done = asio::co_spawn(io, common::stun_query_ipv6(server), asio::use_future);
    io.restart();
    io.run();
    if (!done.get()) return state.SkipWithError("the query failed");
  }
}
BENCHMARK(BM_StunQueryIpv6)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareBindingExchange(benchmark::State& state) {
  if (!coturn().ok()) return state.SkipWithError("coturn did not start");
  for (auto _ : state) {
    std::vector<std::uint8_t> id;
    const auto answer =
        trov_test::stun_binding_exchange("::1", coturn().port(), std::chrono::seconds(1), &id);
    if (!trov_test::is_binding_success(answer, id)) return state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_BareBindingExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
