// Time and peak memory of decoding a 17 MB frame whose content comes before its tag, against
// the same frame with its tag first. Peak memory is counted by replacing the global
// allocation functions in this program, and reported as the counter peak_x_frame.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_decode.h"

namespace {

// Bytes held at the moment, counted by malloc_usable_size and not by the size asked for, so
// counted_delete can subtract exactly what counted_new added without storing a size beside each
// block.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// A request for zero bytes becomes one byte, so a null from malloc can only mean failure and
// throws.
void* counted_new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const long long live = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  // When the exchange fails, compare_exchange_weak reloads peak with the current value, so the
  // loop ends once this thread has stored its figure or another thread has stored one at least as
  // high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  // The usable size has to be read before free, since the block may not be touched afterwards.
  g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// These six forms share one pair of functions, so a block released through the sized or the plain
// delete is taken off g_live in the same way.
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

constexpr std::size_t kFrameSize = 17'000'000;

// A ChatMessage whose record holds an unknown member of many small numbers.
std::string frame(bool content_first, std::string_view tag) {
  std::string zeros;
  zeros.reserve(kFrameSize);
  // One digit, then two bytes per step, ending at 16,999,937 bytes, or 8,499,969 zeros. The 64
  // bytes kept back leave room for the wrapping: with the tag "ChatMessage" the whole frame is
  // 16,999,981 bytes.
  zeros += '0';
  while (zeros.size() < kFrameSize - 64) zeros += ",0";
  const std::string content = R"({"text":"hi","x":[)" + zeros + "]}";
  const std::string t = "\"t\":\"" + std::string(tag) + "\"";
  return content_first ? "{\"c\":" + content + "," + t + "}" : "{" + t + ",\"c\":" + content + "}";
}

void run(benchmark::State& state, bool content_first, std::string_view tag) {
  const std::string bytes = frame(content_first, tag);
  long long peak = 0;
  for (auto _ : state) {
    const long long before = g_live.load();
    // The peak restarts from what is live now, which already includes the frame. Without this, the
    // building of the frame or an earlier iteration would set the peak, and subtracting before
    // would not isolate the decode.
    g_peak = before;
    std::optional<corvend_remote::ipc::Data> message =
        corvend_remote::ipc::decode_data_frame(bytes);
    benchmark::DoNotOptimize(message);
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["peak_bytes"] = static_cast<double>(peak);
  // A value of 1.0 means that decoding held, at its highest point, as many extra bytes as the
  // frame is long.
  state.counters["peak_x_frame"] = static_cast<double>(peak) / static_cast<double>(bytes.size());
}

void BM_TagFirst(benchmark::State& state) { run(state, false, "ChatMessage"); }
void BM_ContentFirst(benchmark::State& state) { run(state, true, "ChatMessage"); }
// The tag comes last, so its kind is learned only after the whole content has gone by. run does
// not look at whether a message came back, so a refused frame is measured too.
void BM_ContentFirstUnknownTag(benchmark::State& state) { run(state, true, "NoSuchKind"); }
BENCHMARK(BM_TagFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentFirstUnknownTag)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
