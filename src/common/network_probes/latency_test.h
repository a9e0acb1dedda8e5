#pragma once

// The rendezvous latency test: opens a connection to every candidate server at once, records
// how long each took (-1 for a failure) in the store's latency table, which moves the
// configured server to the fastest one as results come in, and empties the table at the end.
// Started by the IPC dispatcher on a detached thread of its own; runs on a loop of its own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvend_remote::common {

inline constexpr std::uint64_t kLatencyProbeTimeoutMs = 18000;
inline constexpr std::uint16_t kLatencyDefaultPort = 21116;

// Where one measurement goes: the store's record_server_latency.
using LatencyRecorder = std::function<void(std::string_view server, std::int64_t latency)>;

// The thread entry: run_latency_test.
void latency_test_thread_main() noexcept;
// Starts latency_test_thread_main on a detached, unnamed thread; a failure is logged.
void spawn_latency_test() noexcept;
// One run on a loop of its own.
void run_latency_test() noexcept;
// Nothing for fewer than two candidates; else every candidate probed at once, then the table
// emptied.
boost::asio::awaitable<void> measure_server_latencies(LatencyRecorder record = {});
// One candidate: the connection set-up time in microseconds, or -1, handed to `record`.
boost::asio::awaitable<void> probe_server_latency(std::string server, LatencyRecorder record = {});

}  // namespace corvend_remote::common
