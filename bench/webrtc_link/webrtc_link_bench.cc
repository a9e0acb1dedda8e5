// 1 MiB link messages through webrtc_link_send and webrtc_link_next over the in-memory
// channel, against the same bytes cut into 60001-byte buffers, queued and joined again.
//
// --keep-heap stops glibc from handing freed memory back to the kernel between iterations, so
// both sides are measured without the page faults of refilling it; without it, results swing
// with the allocator's adaptive thresholds and the machine's load.
#include <malloc.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/trov_common/src/webrtc/fake_stack.h"
#include "libs/trov_common/src/webrtc/link.h"

namespace {

namespace asio = boost::asio;
using namespace trov_common::webrtc;

constexpr std::size_t kMessage = 1024 * 1024;

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> p(kMessage);
  // The pattern wraps at 256: index 36 gives 255 and index 37 gives 6.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

// Builds a link that is open from the start, with no dialling: the channel and the ready state are
// opened before the link is assembled. The state's sender goes out through ready_tx, so the caller
// decides how long it lives.
WebRtcLink open_link(std::shared_ptr<FakeDataChannel> channel,
                     std::optional<WatchSender<ChannelState>>& ready_tx) {
  auto [tx, rx] = make_watch(ChannelState::pending());
  auto [candidates_tx, candidates_rx] = make_queue<std::string>();
  channel->open();
  tx.send(ChannelState::open());
  ready_tx.emplace(std::move(tx));
  return make_webrtc_link({.session_fingerprint = "",
                           .peer = std::make_shared<FakePeerConnection>(),
                           .channel = std::move(channel),
                           .ready_rx = std::move(rx),
                           .local_candidates = std::move(candidates_rx),
                           .shared_text = "",
                           .disconnected = nullptr,
                           .ever_connected = nullptr,
                           .timeout_ms = 10000,
                           .relay_only = false});
}

void BM_LinkSendNext(benchmark::State& state) {
  const auto data = payload();
  auto sending = std::make_shared<FakeDataChannel>("bootstrap");
  auto receiving = std::make_shared<FakeDataChannel>("bootstrap");
  sending->detached()->set_yield_on_write(false);
  sending->detached()->forward_writes_to(receiving->detached());
  // Declared before the links, so the senders are destroyed after them.
  std::optional<WatchSender<ChannelState>> tx1, tx2;
  WebRtcLink sender = open_link(sending, tx1);
  WebRtcLink receiver = open_link(receiving, tx2);
  asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The send finishes before the read begins, so the in-memory channel holds the whole
          // message in between. One coroutine on one thread does both.
          if (!co_await webrtc_link_send(sender, data)) co_return;
          auto next = co_await webrtc_link_next(receiver);
          // Checks in turn for an error, for an empty result and for the length; the bytes
          // themselves are not compared.
          ok = next && *next && (**next).size() == kMessage;
          if (ok) benchmark::DoNotOptimize((**next).data());
        },
        asio::detached);
    // Has no effect on the first pass, but later ones need it, as a context that ran out of work
    // stays stopped.
    io.restart();
    io.run();
    if (!ok) state.SkipWithError("send or next failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_LinkSendNext);

void BM_BareQueueOfPieces(benchmark::State& state) {
  const auto data = payload();
  std::deque<std::vector<std::uint8_t>> queue;
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < data.size(); offset += 60000) {
      const std::size_t n = std::min<std::size_t>(60000, data.size() - offset);
      std::vector<std::uint8_t> piece(n + 1);
      // The leading byte is 1 while more pieces follow and 0 on the last. 1 MiB gives 18 pieces:
      // 17 full ones, then 28576 bytes from offset 1020000.
      piece[0] = offset + 60000 < data.size() ? 1 : 0;
      std::memcpy(piece.data() + 1, data.data() + offset, n);
      queue.push_back(std::move(piece));
    }
    std::vector<std::uint8_t> joined;
    joined.reserve(data.size());
    while (!queue.empty()) {
      // Leaves out the leading byte, so only payload is joined.
      joined.insert(joined.end(), queue.front().begin() + 1, queue.front().end());
      queue.pop_front();
    }
    benchmark::DoNotOptimize(joined.data());
    if (joined.size() != kMessage) state.SkipWithError("lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_BareQueueOfPieces);

}  // namespace

int main(int argc, char** argv) {
  // The option is taken out of the list here, since the check for unrecognized arguments below
  // would otherwise reject it.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--keep-heap") {
      // Set before any benchmark allocates. The higher mmap threshold keeps the 1 MiB buffers on
      // the heap, where a separate mapping would go back to the kernel on each free.
      mallopt(M_TRIM_THRESHOLD, 256 << 20);
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Initialize removes the arguments it knows and lowers count, so what remains is unknown and
  // ends the program with 1.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
