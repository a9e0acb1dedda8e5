/*
 * Measures how long connecting to each rendezvous server takes and passes the time in microseconds
 * to a recorder. spawn_latency_test starts a detached thread, whose run_latency_test drives
 * measure_server_latencies on a loop of its own; that starts one probe per server, all at the same
 * time, and waits for the last. The probes share one counter without a lock, which holds because
 * the loop has a single thread.
 */
#include "src/common/network_probes/latency_test.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/socket_client/connect_endpoint.h"
#include "libs/trov_common/src/thread/thread.h"
#include "src/common/server_address/server_address.h"

namespace corvend_remote::common {
namespace {

namespace asio = boost::asio;
namespace config = trov_common::config;

constexpr char kLogTarget[] = "corvend_remote::common";

// An empty recorder selects the configuration store. Both coroutines call this, so a probe started
// directly gets the same default.
LatencyRecorder or_store(LatencyRecorder record) {
  if (record) return record;
  return [](std::string_view server, std::int64_t latency) {
    config::record_server_latency(server, latency);
  };
}

}  // namespace

void latency_test_thread_main() noexcept { run_latency_test(); }

void spawn_latency_test() noexcept {
  try {
    trov_common::Status started = trov_common::thread::spawn_detached(latency_test_thread_main);
    // A failed start can come back as a status or as an exception; both are logged, and the caller
    // is not told.
    if (!started) {
      LOG_ERROR(kLogTarget, "Failed to start network probe: {}", started.error().text());
    }
  } catch (const std::exception& e) {
    LOG_ERROR(kLogTarget, "Failed to start network probe: {}", e.what());
  }
}

void run_latency_test() noexcept {
  try {
    asio::io_context io(1);
    asio::steady_timer reactor_now(io);  // builds the loop's reactor here, where failure is caught
    asio::co_spawn(io, measure_server_latencies(), [](std::exception_ptr) {});
    io.run();
  } catch (const std::exception& e) {
    LOG_ERROR(kLogTarget, "Failed to start network probe: {}", e.what());
  }
}

asio::awaitable<void> measure_server_latencies(LatencyRecorder record) {
  const std::vector<std::string> servers = config::rendezvous_server_list();
  // With no server or just one, nothing is probed or recorded.
  if (servers.size() < 2) co_return;
  record = or_store(std::move(record));

  struct Pending {
    explicit Pending(const asio::any_io_executor& executor, std::size_t n)
        : all_done(executor, asio::steady_timer::time_point::max()), left(n) {}
    asio::steady_timer all_done;
    std::size_t left;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(executor, servers.size());
  for (const std::string& server : servers) {
    asio::co_spawn(executor, probe_server_latency(server, record), [pending](std::exception_ptr) {
      // Runs however the probe ends, even by an exception, so the count reaches zero and the
      // waiter wakes.
      if (--pending->left == 0) pending->all_done.cancel();
    });
  }
  boost::system::error_code ec;
  // The count decides, not the timer: a wake-up for another reason waits again, and if all probes
  // are already done the wait is skipped.
  while (pending->left > 0) {
    co_await pending->all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  config::clear_server_latencies();
}

asio::awaitable<void> probe_server_latency(std::string server, LatencyRecorder record) {
  record = or_store(std::move(record));
  const auto start = std::chrono::steady_clock::now();
  const std::string target = host_with_default_port(server, kLatencyDefaultPort);
  {
    auto connection =
        co_await trov_common::socket_client::connect_endpoint(target, kLatencyProbeTimeoutMs);
    if (!connection) {
      // -1 marks a server that could not be reached; measured times are never negative.
      record(server, -1);
      co_return;
    }
  }  // closed before the clock is read again
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // Whole microseconds, cut off rather than rounded: 2.5 ms is recorded as 2500. The time includes
  // closing the connection.
  record(server, micros < 0 ? 0 : micros);
}

}  // namespace corvend_remote::common
