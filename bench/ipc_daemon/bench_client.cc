// The client half of the daemon figures. Runs inside the sandbox, installed beside `service`
// under the application's name so that admission lets it in. Modes:
//   roundtrip <socket> <n>                  n pulls, then n ping-pongs of the same sizes over a
//                                           bare socket pair; medians and p99 in microseconds
//   load <socket> <pullers> <pulls> <pushers>
//                                           pullers x pulls pulls while pushers push; checks
//                                           every reply and that the stored records are the
//                                           last acknowledged push
//   pusher <socket> <first-seq>             pushes seq, seq+1, ... printing "acked <seq>"
//   pull <socket>                           prints the stored "bench-seq" option
// Prints "key value" lines; exits 0 when every check held.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "src/ipc/data/data.h"
#include "src/ipc/data/data_decode.h"
#include "src/ipc/data/data_json.h"

namespace {

namespace codec = trov_common::bytes_codec;
namespace ipc = corvend_remote::ipc;
using Clock = std::chrono::steady_clock;

// Limits each wait for bytes within recv, not the whole reply.
constexpr int kReplyTimeoutMs = 10000;
// The option that carries a push's number: push_json writes it and stored_seq reads it back, so a
// pull can tell which push the daemon holds.
constexpr char kSeqOption[] = "bench-seq";

// Owns one stream socket and exchanges length-prefixed frames over it. Bytes read beyond the
// current frame stay in in_ for the next recv, so one object must serve a connection for its whole
// life. It can be moved but not copied, since two owners would close the descriptor twice.
class FrameSocket {
 public:
  explicit FrameSocket(int fd) : fd_(fd), in_(8192) {}
  ~FrameSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  static std::optional<FrameSocket> connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path keeps its
    // terminating zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    return std::optional<FrameSocket>(std::in_place, fd);
  }
  // The source gets -1 so that its destructor closes nothing. Unread input moves along; out_ need
  // not, because send clears it before use.
  FrameSocket(FrameSocket&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)) { o.fd_ = -1; }

  // Encodes the whole frame first, then loops, because a stream socket may take only part of it
  // per call. False means that the frame could not be encoded or was not fully sent.
  bool send(std::string_view payload) {
    out_.clear();
    if (!codec::length_prefix_encode(codec_, payload, out_)) return false;
    const std::uint8_t* p = out_.data();
    std::size_t left = out_.size();
    while (left > 0) {
      // With MSG_NOSIGNAL a peer that has gone away gives an error here; otherwise SIGPIPE would
      // end the process.
      const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Returns the next payload, or nothing on a malformed frame, timeout, error or end of stream.
  // The timeout restarts with each poll, so a frame that arrives in three pieces may take up to
  // three timeouts.
  std::optional<std::string> recv(int timeout_ms = kReplyTimeoutMs) {
    for (;;) {
      // Decoding comes before polling because an earlier read may already have brought in this
      // frame; polling first could wait for bytes that never come. An empty outer result is a
      // decoding error, an empty inner one an incomplete frame.
      auto frame = codec::length_prefix_decode(codec_, in_);
      if (!frame) return std::nullopt;
      if (*frame) return std::string((*frame)->as_string_view());
      pollfd p{fd_, POLLIN, 0};
      // Zero is a timeout and -1 an error. A hang-up still counts as one ready descriptor, and the
      // read below then reports the end of the stream.
      if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
      auto room = in_.prepare(8192);
      const ssize_t n = ::read(fd_, room.data(), room.size());
      if (n <= 0) return std::nullopt;
      in_.commit(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  codec::LengthPrefixCodec codec_;
  codec::ByteBuffer in_;
  codec::ByteBuffer out_;
};

// A SyncConfig without a value asks for the records. The text is encoded once, so the timed loops
// do not pay for it again.
const std::string& pull_json() {
  static const std::string json = ipc::data_to_json(ipc::Data(ipc::msg::SyncConfig{}));
  return json;
}

// A SyncConfig with a value stores the records. Everything but seq is constant, so two pushes
// differ only in that option.
std::string push_json(std::string_view seq) {
  ipc::ConfigPair pair;
  pair.first.id = "987654321";
  pair.first.salt = "bench-salt";
  pair.second.rendezvous_server = "rs.bench.example:21116";
  pair.second.serial = 4;
  pair.second.options = {{kSeqOption, std::string(seq)}, {"lang", "en"}};
  ipc::msg::SyncConfig m;
  m.value = std::move(pair);
  return ipc::data_to_json(ipc::Data(std::move(m)));
}

// Pull replies and push acknowledgements are both SyncConfig messages; only the presence of a
// value tells them apart.
bool is_full_sync(std::string_view reply) {
  auto data = ipc::decode_data_frame(reply);
  if (!data) return false;
  auto* sync = std::get_if<ipc::msg::SyncConfig>(&*data);
  return sync != nullptr && sync->value.has_value();
}

// Nothing means the reply was no SyncConfig with records. An empty string means the records came
// but hold no sequence option, as before a first push.
std::optional<std::string> stored_seq(std::string_view reply) {
  auto data = ipc::decode_data_frame(reply);
  if (!data) return std::nullopt;
  auto* sync = std::get_if<ipc::msg::SyncConfig>(&*data);
  if (!sync || !sync->value) return std::nullopt;
  auto it = sync->value->second.options.find(kSeqOption);
  if (it == sync->value->second.options.end()) return std::string();
  return it->second;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes its own copy to sort, so the caller's order is kept. The rank is rounded to the nearest
// index: 10000 samples at 0.99 give 9899.01 + 0.5, so index 9899. No samples give 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Times pulls from the daemon, then the same sizes over a socket pair, so that the ratio shows
// what the daemon adds to plain transport. Each failing step has its own exit code, from 2 to 7.
int roundtrip(const std::string& path, int n) {
  auto s = FrameSocket::connect(path);
  if (!s) return 2;
  std::vector<double> pulls;
  std::size_t reply_size = 0;
  for (int i = 0; i < n + 100; ++i) {
    const auto start = Clock::now();
    if (!s->send(pull_json())) return 3;
    auto reply = s->recv();
    const auto end = Clock::now();
    // Checked after the clock has stopped, so decoding the reply is not part of the figure.
    if (!reply || !is_full_sync(*reply)) return 4;
    reply_size = reply->size();
    if (i >= 100) pulls.push_back(micros(end - start));  // the first ones warm up
  }
  // The same exchange with nothing behind it: a thread that answers each request frame with a
  // frame of the pull reply's size.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 5;
  const std::string reply(reply_size, 'x');
  // The thread's FrameSocket takes over fds[1]. The reply is captured by reference and must stay
  // alive until the join.
  std::thread echo([fd = fds[1], &reply] {
    FrameSocket server(fd);
    while (server.recv(kReplyTimeoutMs)) {
      if (!server.send(reply)) break;
    }
  });
  std::vector<double> bare;
  {
    // The braces matter: leaving them closes fds[0], which ends the echo thread's recv. If the
    // client were still open at the join, that thread would sit out its full timeout first.
    FrameSocket client(fds[0]);
    for (int i = 0; i < n + 100; ++i) {
      const auto start = Clock::now();
      if (!client.send(pull_json())) return 6;
      auto got = client.recv();
      const auto end = Clock::now();
      if (!got || got->size() != reply_size) return 7;
      if (i >= 100) bare.push_back(micros(end - start));
    }
  }
  echo.join();
  const double pull_median = percentile(pulls, 0.5);
  const double bare_median = percentile(bare, 0.5);
  std::printf("reply_bytes %zu\n", reply_size);
  std::printf("pull_median_us %.1f\npull_p99_us %.1f\n", pull_median, percentile(pulls, 0.99));
  std::printf("bare_median_us %.1f\nbare_p99_us %.1f\n", bare_median, percentile(bare, 0.99));
  std::printf("ratio %.2f\n", pull_median / bare_median);
  return 0;
}

// The daemon applied the push somewhere between sent and acked; load compares these intervals to
// decide which push may be the last. Only acknowledged pushes are collected.
struct PushRecord {
  std::string seq;
  Clock::time_point sent;
  Clock::time_point acked;
};

// Pullers do a fixed number of pulls while pushers run until the pullers are done. Afterwards one
// more pull shows which push was stored last. Returns 0 only if every request and that last check
// succeeded.
int load(const std::string& path, int pullers, int pulls, int pushers) {
  std::atomic<int> pulls_ok{0}, pulls_failed{0}, pushes_ok{0}, pushes_failed{0};
  std::atomic<bool> pulling{true};
  std::mutex lock;
  std::vector<double> latencies;
  std::vector<PushRecord> pushes;
  // A start line: each thread counts itself in, even when its connection failed, and spins until
  // all have arrived. Leaving out a failed one would keep the others spinning for ever.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < pullers; ++p) {
    threads.emplace_back([&] {
      auto s = FrameSocket::connect(path);
      ++ready;
      while (ready.load() < pullers + pushers) std::this_thread::yield();
      std::vector<double> mine;
      for (int i = 0; i < pulls; ++i) {
        const auto start = Clock::now();
        // Without a connection the short circuit yields no reply, so each of this thread's pulls
        // counts as failed and the totals still add up.
        auto reply = s && s->send(pull_json()) ? s->recv() : std::nullopt;
        mine.push_back(micros(Clock::now() - start));
        (reply && is_full_sync(*reply) ? pulls_ok : pulls_failed)++;
      }
      // Samples are gathered per thread and merged once, so the mutex does not disturb the
      // measured pulls.
      std::lock_guard g(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (int p = 0; p < pushers; ++p) {
    threads.emplace_back([&, p] {
      auto s = FrameSocket::connect(path);
      ++ready;
      while (ready.load() < pullers + pushers) std::this_thread::yield();
      std::vector<PushRecord> mine;
      // The flag is read between pushes only, so a push under way still gets its reply. Numbers
      // start at 1 for each pusher and carry its index, as in "3:17", which makes them unique.
      for (int seq = 1; pulling.load(); ++seq) {
        PushRecord r{std::to_string(p) + ":" + std::to_string(seq), Clock::now(), {}};
        auto reply = s && s->send(push_json(r.seq)) ? s->recv() : std::nullopt;
        r.acked = Clock::now();
        if (reply && *reply == R"({"t":"SyncConfig","c":null})") {
          ++pushes_ok;
          mine.push_back(r);
        } else {
          ++pushes_failed;
          // A pusher stops at its first failure, so it adds at most one to the failed count.
          break;
        }
      }
      std::lock_guard g(lock);
      pushes.insert(pushes.end(), mine.begin(), mine.end());
    });
  }
  // The pullers occupy the first slots and must be joined before the flag is cleared. Joining the
  // pushers first would never return, since they run until then.
  for (int p = 0; p < pullers; ++p) threads[static_cast<std::size_t>(p)].join();
  pulling = false;
  for (std::size_t p = static_cast<std::size_t>(pullers); p < threads.size(); ++p) {
    threads[p].join();
  }

  // The daemon handles one message at a time: the stored records are a push that no other
  // push followed once it was acknowledged.
  auto s = FrameSocket::connect(path);
  auto final_reply = s && s->send(pull_json()) ? s->recv() : std::nullopt;
  const std::optional<std::string> final_seq =
      final_reply ? stored_seq(*final_reply) : std::nullopt;
  bool final_ok = false;
  for (const PushRecord& r : pushes) {
    if (!final_seq || r.seq != *final_seq) continue;
    // The stored push may be last only if none was sent after its acknowledgement. If A spans 0 to
    // 5 and B 3 to 8, they overlap and either may win; had B been sent at 6, finding A stored
    // would be an error.
    final_ok = std::none_of(pushes.begin(), pushes.end(),
                            [&](const PushRecord& o) { return o.sent > r.acked; });
  }
  std::printf("pulls_ok %d\npulls_failed %d\npushes_ok %d\npushes_failed %d\n", pulls_ok.load(),
              pulls_failed.load(), pushes_ok.load(), pushes_failed.load());
  std::printf("pull_p50_us %.1f\npull_p99_us %.1f\n", percentile(latencies, 0.5),
              percentile(latencies, 0.99));
  std::printf("final_seq %s\nfinal_is_last_acked %s\n", final_seq.value_or("?").c_str(),
              final_ok ? "yes" : "no");
  // The product catches pulls that were never counted: 256 pullers with 100 pulls each must give
  // 25600.
  const bool ok =
      pulls_failed == 0 && pushes_failed == 0 && final_ok && pulls_ok == pullers * pulls;
  return ok ? 0 : 1;
}

// Pushes until the conversation breaks. That is the expected end when the daemon is killed, so it
// returns 0; only a failed first connection is reported, as 2.
int pusher(const std::string& path, long first) {
  auto s = FrameSocket::connect(path);
  if (!s) return 2;
  for (long seq = first;; ++seq) {
    if (!s->send(push_json(std::to_string(seq)))) return 0;
    auto reply = s->recv();
    if (!reply || *reply != R"({"t":"SyncConfig","c":null})") return 0;
    std::printf("acked %ld\n", seq);
    // Output to a pipe is buffered in blocks; flushing lets each acknowledgement reach the reader
    // as it happens.
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s roundtrip|load|pusher <socket> ...\n", argv[0]);
    return 64;
  }
  const std::string_view mode = argv[1];
  const std::string path = argv[2];
  // A missing argument takes the fallback; text that is not a number becomes 0, as atol does.
  auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  if (mode == "roundtrip") return roundtrip(path, static_cast<int>(arg(3, 10000)));
  if (mode == "load") {
    return load(path, static_cast<int>(arg(3, 256)), static_cast<int>(arg(4, 100)),
                static_cast<int>(arg(5, 8)));
  }
  if (mode == "pusher") return pusher(path, arg(3, 1));
  if (mode == "pull") {
    auto s = FrameSocket::connect(path);
    auto reply = s && s->send(pull_json()) ? s->recv() : std::nullopt;
    auto seq = reply ? stored_seq(*reply) : std::nullopt;
    // An empty sequence still counts as an answer and is printed as "stored " with nothing after
    // it.
    if (!seq) return 1;
    std::printf("stored %s\n", seq->c_str());
    return 0;
  }
  return 64;
}
