// The chat history file: one append (path, folders, open, write, fdatasync, close) against a
// bare write+fdatasync of the same bytes on an open descriptor; and a load of 100,000 typical
// envelopes against nlohmann::json::parse of the same lines, with the peak of heap bytes held.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/uuid/uuid.h"
#include "src/global_chat/chat_state.h"
#include "src/global_chat/envelope.h"
#include "src/global_chat/history.h"

// ---- heap accounting: bytes held now and the peak since the last reset

namespace {
// Measures the chat history's append and load against plainer versions of the same work, with the
// global new and delete replaced so that heap use can be counted. The load benchmarks set the peak
// to the bytes held at that moment, load the file, and report how far the peak rose above that
// start. Both read one file of generated envelopes, written once on first use under a temporary
// HOME.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  // fetch_add returns the old total, so the size is added again to get the new one. The usable
  // size is counted, not the requested one, because delete can ask for the same figure.
  const auto now = g_held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load();
  // A failed exchange reloads peak. If now is 120 and another thread has just raised the peak from
  // 100 to 130, the loop ends and 130 stays.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like a lack of memory, so one byte is requested
  // instead.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  // The size has to be read before the block is freed.
  if (p) g_held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
// Forwards to the unsized form so that both kinds of delete are counted.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace chat = corvend_remote::global_chat;

constexpr char kAccount[] = "someone@example.com";
constexpr int kEnvelopes = 100000;

struct BenchHome {
  BenchHome() {
    // /tmp is on the disk here (ext4), not tmpfs.
    char tmpl[] = "/tmp/chat-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~BenchHome() { std::filesystem::remove_all(dir); }
  std::string dir;
};

BenchHome& home() {
  static BenchHome h;
  return h;
}

chat::Envelope typical(int i) {
  chat::Envelope e{trov_common::uuid::new_uuid_v4_text(),
                   kAccount,
                   "198552102",
                   "Message number " + std::to_string(i) + ": see you at the meeting later today",
                   1700000000000ULL + static_cast<std::uint64_t>(i),
                   static_cast<std::uint8_t>(i % 2),
                   std::nullopt};
  // Numbers 0, 20, 40 and so on carry an attachment, which makes 5,000 of the 100,000 envelopes.
  if (i % 20 == 0) {
    e.attachment = chat::Attachment{trov_common::uuid::new_uuid_v4_text(), "report.pdf", 123456,
                                    "198552102", 1700000000000ULL};
  }
  return e;
}

void BM_HistoryAppend(benchmark::State& state) {
  home();
  // A separate account keeps these appends out of the file that the load benchmarks read.
  const std::string account = "append@example.com";
  const chat::Envelope e = typical(1);
  for (auto _ : state) {
    if (!chat::append_history_record(account, e)) state.SkipWithError("append failed");
  }
  // Removed after each run, so the next one starts with a new file.
  std::filesystem::remove(chat::chat_history_path(account).value());
}
BENCHMARK(BM_HistoryAppend)->UseRealTime()->MinTime(3);

void BM_BareWriteFdatasync(benchmark::State& state) {
  const std::string path = home().dir + "/bare.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A record has a newline on both sides, the same layout as in history_file().
  std::string record = "\n";
  chat::append_envelope_json(record, typical(1));
  record.push_back('\n');
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
    }
  }
  ::close(fd);
  std::filesystem::remove(path);
}
BENCHMARK(BM_BareWriteFdatasync)->UseRealTime()->MinTime(3);

const std::string& history_file() {
  // The stream is local to the lambda, so it is flushed and closed before the path is handed to a
  // reader.
  static const std::string path = [] {
    home();
    const std::string p = chat::chat_history_path(kAccount).value();
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kEnvelopes; ++i) out << "\n" << chat::envelope_to_json(typical(i)) << "\n";
    return p;
  }();
  return path;
}

void BM_LoadHistory(benchmark::State& state) {
  history_file();
  std::int64_t peak = 0;
  for (auto _ : state) {
    // Dropping the previous load first keeps its memory out of the starting figure.
    chat::ResetChatStateForTesting();
    const std::int64_t before = g_held.load();
    g_peak = before;
    chat::load_chat_history(*chat::chat_state(), kAccount);
    peak = g_peak.load() - before;
    if (chat::chat_state()->history.size() != kEnvelopes) state.SkipWithError("short load");
  }
  chat::ResetChatStateForTesting();
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_LoadHistory)->Unit(benchmark::kMillisecond)->MinTime(3);

// The same file read the same way, each line given to nlohmann::json::parse and kept.
void BM_NlohmannLoad(benchmark::State& state) {
  const std::string& path = history_file();
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t before = g_held.load();
    g_peak = before;
    {
      std::deque<nlohmann::json> loaded;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[8192];
      std::string line;
      auto take = [&](std::string_view text) {
        // With exceptions off, bad input gives a discarded value. The empty lines between records
        // end this way and are skipped.
        auto v = nlohmann::json::parse(text, nullptr, false);
        if (!v.is_discarded() && v.is_object() && v.value("account_id", "") == kAccount) {
          loaded.push_back(std::move(v));
        }
      };
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        // A line may span reads. If a chunk is "ab", a newline and "cd", then "ab" completes the
        // pending line and "cd" waits in line for the next read.
        while (!chunk.empty()) {
          const auto lf = chunk.find('\n');
          if (lf == std::string_view::npos) {
            line.append(chunk);
            break;
          }
          line.append(chunk.substr(0, lf));
          take(line);
          line.clear();
          chunk.remove_prefix(lf + 1);
        }
      }
      ::close(fd);
      if (loaded.size() != kEnvelopes) state.SkipWithError("short load");
      // Taken while the parsed values are still held, and relative to the starting figure, as in
      // BM_LoadHistory.
      peak = g_peak.load() - before;
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_NlohmannLoad)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
