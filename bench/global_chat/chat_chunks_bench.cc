// Serving an offered file: a 64 MiB file read whole in 98,304-byte chunks through
// handle_offer_operation (registry lookup, path and file checks, read, Base64, SHA-256),
// against a bare pread + Base64 + SHA-256 of the same chunks on one open descriptor. The file
// and HOME (so the registry) are on tmpfs, so both read from memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/global_chat/attachments/file_state.h"
#include "src/global_chat/attachments/offers.h"

namespace {

namespace attachments = corvend_remote::global_chat::attachments;

// Compares reading an offered file through the offer handler with doing the same reads, encoding
// and hashing by hand. One fixture, built on first use, writes the file, validates it and
// registers it as an offer; the benchmarks share its path and the id that registration gave it.
// The file has to be complete before it is validated, and HOME has to be set before the offer is
// saved.
constexpr char kAccount[] = "someone@example.com";
constexpr std::uint64_t kFileSize = 64ULL << 20;
constexpr std::uint64_t kChunk = attachments::kMaxChunkLength;

struct OfferedFile {
  OfferedFile() {
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0) std::abort();
    char tmpl[] = "/dev/shm/chat-chunks-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    ::chmod(dir.c_str(), 0700);
    ::setenv("HOME", dir.c_str(), 1);
    path = dir + "/video.bin";
    std::vector<char> bytes(kFileSize);
    // The fixed seed gives the same file contents in every run.
    std::mt19937_64 random(7);
    // The size is a multiple of 8, so the last 8-byte copy ends exactly at the end of the buffer.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is validated below.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    auto offer = attachments::validate_selected_file(path, "198552102");
    if (!offer) std::abort();
    auto saved = attachments::save_attachment_offers(kAccount, {*offer});
    if (!saved || saved->size() != 1) std::abort();
    id = saved->front().id;
  }
  ~OfferedFile() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::string path;
  std::string id;
};

OfferedFile& offered() {
  static OfferedFile f;
  return f;
}

void BM_OfferedChunks(benchmark::State& state) {
  const OfferedFile& f = offered();
  for (auto _ : state) {
    // 67,108,864 bytes in steps of 98,304 make 683 requests. The last one starts at 67,043,328 and
    // still asks for a full chunk, though only 65,536 bytes remain.
    for (std::uint64_t offset = 0; offset < kFileSize; offset += kChunk) {
      auto reply = attachments::handle_offer_operation(
          kAccount, attachments::ReadOperation{f.id, offset, kChunk});
      const std::string* kind = reply["kind"].as_string();
      // A refusal also comes back as a reply, so the kind has to be checked; a missing or
      // non-string kind gives a null pointer.
      if (!kind || *kind != "attachment_chunk") state.SkipWithError("chunk refused");
      benchmark::DoNotOptimize(reply);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_OfferedChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The fixed part of each request: one-byte chunks.
void BM_OfferedByte(benchmark::State& state) {
  const OfferedFile& f = offered();
  for (auto _ : state) {
    auto reply =
        attachments::handle_offer_operation(kAccount, attachments::ReadOperation{f.id, 0, 1});
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_OfferedByte)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareChunks(benchmark::State& state) {
  const OfferedFile& f = offered();
  const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes(kChunk, '\0');
  // The length includes the terminating zero: 98,304 bytes become 131,072 characters, so 131,073
  // are reserved.
  std::string encoded(sodium_base64_ENCODED_LEN(kChunk, sodium_base64_VARIANT_ORIGINAL), '\0');
  unsigned char digest[crypto_hash_sha256_BYTES];
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  for (auto _ : state) {
    for (std::uint64_t offset = 0; offset < kFileSize; offset += kChunk) {
      // The bare read has to shorten the last chunk itself, to 65,536 bytes, or the length test
      // below would fail.
      const std::size_t n = static_cast<std::size_t>(std::min(kChunk, kFileSize - offset));
      if (::pread(fd, bytes.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
        state.SkipWithError("short read");
      }
      const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
      sodium_bin2base64(encoded.data(), encoded.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
      crypto_hash_sha256(digest, data, n);
      sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
      // Nothing else reads the encoded text or the digest, so these calls keep the compiler from
      // dropping the work.
      benchmark::DoNotOptimize(encoded.data());
      benchmark::DoNotOptimize(hex);
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_BareChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
