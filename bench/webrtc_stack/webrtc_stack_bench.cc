// Two links of the real stack in this process, over loopback only:
//   BM_PairBothWays   1 MiB packets both directions at once through send and next, against the
//                     same bytes both ways over one loopback TCP connection (ratio counter)
//   BM_DialToOpen     median dial-to-open of 20 warm connects; the process's first connect apart

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/webrtc/dial.h"
#include "libs/trov_common/src/webrtc/gst_stack.h"
#include "libs/trov_common/src/webrtc/io_runtime.h"
#include "libs/trov_common/src/webrtc/link.h"
#include "libs/trov_common/src/webrtc/session.h"
#include "libs/trov_common/src/webrtc/signalling.h"

namespace {

namespace asio = boost::asio;
using namespace trov_common;
using namespace trov_common::webrtc;
using Clock = std::chrono::steady_clock;

// One direction of a transfer is 32 packets of 1 MiB, so an iteration moves 64 MiB both ways.
constexpr std::size_t kPacket = 1 << 20;
constexpr int kPackets = 32;

// co_spawn needs a default-constructed result to hand over when a task throws; the optional
// provides one even if T has no default constructor.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs a task on the link runtime and blocks the calling thread for up to 60 seconds, so it must
// not be called from a runtime thread that the task may need. An empty result means the time ran
// out, and the task then carries on unobserved. An exception from the task is thrown again by
// get(). Where T can itself report failure, callers test both layers.
template <class T>
std::optional<T> on_runtime(asio::awaitable<T> task) {
  auto done = asio::co_spawn(*webrtc_io_runtime(), optional_of(std::move(task)), asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// Stays open until the process ends, holding the port that the ice-servers option names. Nothing
// reads from it.
int g_stun_socket = -1;

bool set_up() {
  if (g_stun_socket >= 0) return true;
  g_stun_socket = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left at 0, so it is known only after bind; the || keeps getsockname behind it.
  if (bind(g_stun_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(g_stun_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return false;
  }
  // A silent loopback STUN entry keeps the public built-in servers out.
  config::override_options().set("ice-servers",
                                 fmt::format("stun:127.0.0.1:{}", ntohs(address.sin_port)));
  auto stack = make_gst_webrtc_stack({.local_addresses = [] {
    return std::vector<std::vector<std::uint8_t>>{{127, 0, 0, 1}};
  }});
  if (!stack) return false;
  SetWebRtcStackForTesting(*stack);
  return true;
}

// Hands the candidates of one link to the other until the source has no more. The links are taken
// by value because the coroutine runs on after connect_pair has returned. The outcome of each add
// is ignored, so one refused candidate does not stop the rest.
asio::awaitable<void> pump(WebRtcLink from, WebRtcLink to) {
  while (auto candidate = co_await next_local_candidate(from)) {
    (void)co_await add_remote_candidate(to, *candidate);
  }
}

struct Pair {
  WebRtcLink offer;
  WebRtcLink answer;
};

// The order is that of a WebRTC handshake: the first dial produces the offer text, the second
// consumes it and produces the answer, and the answer goes back to the first link. Candidates are
// exchanged after that, when both sides have a remote description to attach them to.
std::optional<Pair> connect_pair() {
  auto offer = on_runtime(dial_webrtc_link("webrtc://", 10000, false));
  if (!offer || !*offer) return std::nullopt;
  auto answer = on_runtime(dial_webrtc_link(*(*offer)->shared_text, 10000, false));
  if (!answer || !*answer) return std::nullopt;
  if (!on_runtime(apply_remote_answer(**offer, *(*answer)->shared_text))) return std::nullopt;
  asio::co_spawn(*webrtc_io_runtime(), pump(**offer, **answer), [](const std::exception_ptr&) {});
  asio::co_spawn(*webrtc_io_runtime(), pump(**answer, **offer), [](const std::exception_ptr&) {});
  // Both ends are awaited, since one channel can open before the other. The first test catches a
  // timeout, the second a failure reported by the wait itself.
  for (WebRtcLink* link : {&**offer, &**answer}) {
    auto ready = on_runtime(wait_channel_ready(*link));
    if (!ready || !*ready) return std::nullopt;
  }
  return Pair{**offer, **answer};
}

// Each close is waited for, so one pair's teardown does not normally run into the next connect.
void close_pair(Pair& pair) {
  (void)on_runtime(pair.offer.peer->close());
  (void)on_runtime(pair.answer.peer->close());
}

// The link and the packet are references and must outlive the coroutine.
asio::awaitable<bool> send_all(WebRtcLink& link, const std::vector<std::uint8_t>& packet) {
  for (int i = 0; i < kPackets; ++i) {
    if (!co_await webrtc_link_send(link, packet)) co_return false;
  }
  co_return true;
}

// Stops at the first message that is missing or not exactly 1 MiB long; the content is not
// compared.
asio::awaitable<bool> receive_all(WebRtcLink& link) {
  for (int i = 0; i < kPackets; ++i) {
    auto got = co_await webrtc_link_next(link);
    if (!got || !*got || (*got)->size() != kPacket) co_return false;
  }
  co_return true;
}

// Seconds to move kPackets of kPacket both ways at once over one loopback TCP connection.
double tcp_both_ways_seconds() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  int a = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int b = accept(listener, nullptr, nullptr);
  close(listener);
  const std::vector<std::uint8_t> packet(kPacket, 0x5A);
  // The clock starts once the connection exists, so it covers the threads and the transfer but not
  // the set-up.
  const auto start = Clock::now();
  auto writer = [&packet](int fd) {
    for (int i = 0; i < kPackets; ++i) {
      std::size_t sent = 0;
      while (sent < packet.size()) {
        const ssize_t n = write(fd, packet.data() + sent, packet.size() - sent);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  };
  // TCP keeps no packet boundaries, so the reader counts bytes up to 32 MiB, which takes at least
  // 512 reads of 64 KiB.
  auto reader = [](int fd) {
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t total = 0;
    while (total < kPacket * kPackets) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) return;
      total += static_cast<std::size_t>(n);
    }
  };
  // Each direction needs its reader running beside its writer: once the socket buffers fill, a
  // write blocks until the other end reads.
  std::thread wa(writer, a), wb(writer, b), ra(reader, a), rb(reader, b);
  wa.join();
  wb.join();
  ra.join();
  rb.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(a);
  close(b);
  return seconds;
}

void BM_PairBothWays(benchmark::State& state) {
  if (!set_up()) return state.SkipWithError("no stack");
  auto pair = connect_pair();
  if (!pair) return state.SkipWithError("the pair did not connect");
  const std::vector<std::uint8_t> packet(kPacket, 0xA5);
  double webrtc_seconds = 0;
  double tcp_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto runtime = *webrtc_io_runtime();
    // All four tasks are started before the first get(), so both directions overlap and the
    // receivers drain while the senders write.
    auto s1 = asio::co_spawn(runtime, send_all(pair->offer, packet), asio::use_future);
    auto s2 = asio::co_spawn(runtime, send_all(pair->answer, packet), asio::use_future);
    auto r1 = asio::co_spawn(runtime, receive_all(pair->answer), asio::use_future);
    auto r2 = asio::co_spawn(runtime, receive_all(pair->offer), asio::use_future);
    if (!s1.get() || !s2.get() || !r1.get() || !r2.get()) {
      return state.SkipWithError("a transfer failed");
    }
    webrtc_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    // The TCP run moves the same amount within the same iteration, so both sides meet similar
    // machine load.
    tcp_seconds += tcp_both_ways_seconds();
  }
  // Three iterations make 3 x 64 MiB, 201326592 bytes. The counters divide by 1e6, so 0.5 seconds
  // in total would show as about 403.
  const double bytes = 2.0 * kPacket * kPackets * static_cast<double>(state.iterations());
  state.counters["webrtc_MBps"] = bytes / webrtc_seconds / 1e6;
  state.counters["tcp_MBps"] = bytes / tcp_seconds / 1e6;
  // Equal volumes make this the link's speed as a share of TCP's: 0.1 seconds for TCP against 0.4
  // for the link gives 0.25.
  state.counters["ratio"] = tcp_seconds > 0 ? tcp_seconds / webrtc_seconds : 0;
  close_pair(*pair);
}

void BM_DialToOpen(benchmark::State& state) {
  if (!set_up()) return state.SkipWithError("no stack");
  for (auto _ : state) {
    // The stack was made by set_up before this point, so the first connect's time leaves that out.
    const auto first_start = Clock::now();
    auto first = connect_pair();
    if (!first) return state.SkipWithError("the first pair did not connect");
    const double first_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - first_start).count();
    close_pair(*first);
    std::vector<double> warm;
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      auto pair = connect_pair();
      if (!pair) return state.SkipWithError("a pair did not connect");
      // The clock is read before the pair is closed, so teardown is not part of the sample.
      warm.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      close_pair(*pair);
    }
    std::sort(warm.begin(), warm.end());
    state.counters["first_ms"] = first_ms;
    // With 20 sorted samples the median is the mean of the tenth and eleventh: 11 and 13 give 12.
    state.counters["median_ms"] = (warm[9] + warm[10]) / 2;
  }
}
// First, so that its first connect is the process's first.
BENCHMARK(BM_DialToOpen)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairBothWays)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
