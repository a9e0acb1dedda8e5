// An API POST through the tunnel (a fresh rendezvous connection, the key agreement, the relay
// answered in the rendezvous stand-in by the test API server's handler) against a direct
// http:// POST with a fresh client to that server, in the same run. Both servers are the
// Python test peers.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/options.h"
#include "src/common/api_request/api_request.h"
#include "tests/peers/api_server/api_server.h"
#include "tests/peers/rendezvous_peer/kex_server.h"
#include "tests/peers/rendezvous_peer/rendezvous_peer.h"

namespace {

namespace common = corvend_remote::common;
using Bytes = std::vector<std::uint8_t>;

// Times the same two-byte JSON POST sent two ways, with a new io_context for each request. The
// first benchmark to ask for the servers starts both, stores the rendezvous address and key as
// options after HOME has been pointed at a temporary folder, and leaves the servers up for later
// benchmarks. The start order matters: the rendezvous peer takes the API server's script and log
// paths as arguments, and the stored address needs the port of the running peer.
struct Servers {
  std::string home;
  trov_test::ApiServer api;
  std::unique_ptr<trov_test::RendezvousPeer> rendezvous;
  std::string url;

  Servers() {
    char tmpl[] = "/tmp/api-tunnel-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    api.set_route("/api/x", R"({"status": 200, "body": "{\"accepted\":true}"})");
    // Only the presence of TROV_BENCH_KEX_V0 counts, so even an empty value selects version 0,
    // which is also run without --signed-params.
    const int version = std::getenv("TROV_BENCH_KEX_V0") ? 0 : 1;
    std::vector<std::string> args = trov_test::kex_server_args();
    args.insert(args.end(), {"--multi", "--quiet", "--api-handler", api.script_path(),
                             api.log_path(), "--kex", std::to_string(version)});
    if (version != 0) args.push_back("--signed-params");
    rendezvous = std::make_unique<trov_test::RendezvousPeer>(args);
    trov_common::config::store_option("custom-rendezvous-server",
                                      "127.0.0.1:" + std::to_string(rendezvous->port()));
    trov_common::config::store_option("key", trov_test::kex_server_public_key_base64());
    url = api.url("/api/x");
  }
  ~Servers() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

// Destroyed at exit, which ends both server processes.
Servers& servers() {
  static Servers s;
  return s;
}

template <class Make>
auto run(Make make) {
  // run() returns once the coroutine has finished and no work is left, so get() finds the future
  // ready; it also rethrows whatever the coroutine threw.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return future.get();
}

boost::asio::awaitable<bool> direct_post(std::string url) {
  // Two closing braces with the first one overwritten give the body {}.
  Bytes body(2, '}');
  body[0] = '{';
  auto r = co_await common::http_post_json(std::move(url), std::move(body), std::string());
  co_return r && r->status == 200;
}

boost::asio::awaitable<bool> tunnel_post(std::string url) {
  Bytes body(2, '}');
  body[0] = '{';
  auto r = co_await common::tunnel_http_request(std::move(url), std::move(body), std::string());
  co_return r.has_value();
}

void BM_DirectHttpPost(benchmark::State& state) {
  // Fetched before the loop, so the start of the servers is not part of the timing.
  const std::string url = servers().url;
  for (auto _ : state) {
    if (!run([&] { return direct_post(url); })) state.SkipWithError("direct POST failed");
  }
}
BENCHMARK(BM_DirectHttpPost)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_TunnelPost(benchmark::State& state) {
  const std::string url = servers().url;
  for (auto _ : state) {
    if (!run([&] { return tunnel_post(url); })) state.SkipWithError("tunnel POST failed");
  }
}
BENCHMARK(BM_TunnelPost)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
