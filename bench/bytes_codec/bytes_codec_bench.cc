// Frame encode+decode throughput against a plain copy of the same bytes.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"

namespace {

using namespace trov_common::bytes_codec;

constexpr std::size_t kPayload = 64 * 1024;

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> p(kPayload);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

// Encode into a buffer and decode the frame back out of it, as a connection whose write side
// feeds its read side would.
void BM_EncodeDecode(benchmark::State& state) {
  const auto data = payload();
  LengthPrefixCodec codec;
  ByteBuffer buf;
  for (auto _ : state) {
    if (!length_prefix_encode(codec, data, buf)) state.SkipWithError("encode failed");
    auto frame = length_prefix_decode(codec, buf);
    if (!frame || !*frame || (*frame)->size() != kPayload) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize((*frame)->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_EncodeDecode);

// The same with the encoded bytes copied into a separate read buffer, as a socket would.
void BM_EncodeTransferDecode(benchmark::State& state) {
  const auto data = payload();
  LengthPrefixCodec writer, reader;
  ByteBuffer out, in;
  for (auto _ : state) {
    if (!length_prefix_encode(writer, data, out)) state.SkipWithError("encode failed");
    in.append(out.readable());
    out.clear();
    auto frame = length_prefix_decode(reader, in);
    if (!frame || !*frame || (*frame)->size() != kPayload) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize((*frame)->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_EncodeTransferDecode);

void BM_Memcpy(benchmark::State& state) {
  const auto data = payload();
  std::vector<std::uint8_t> dst(kPayload);
  for (auto _ : state) {
    std::memcpy(dst.data(), data.data(), kPayload);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
