// Round trips on one connection to arm_server, which serves the real listener and dispatcher:
// a NatType query against a SyncConfig pull, and an Options write against a SyncConfig push,
// each write changing one option. arm_server runs with a HOME of its own and on a channel of
// its own ("_armbench<pid>"), so nothing of the user's is touched.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "src/ipc/data/data.h"
#include "src/ipc/data/data_decode.h"
#include "src/ipc/data/data_json.h"

// Spawns one arm_server process for the whole run and times request and reply pairs over its Unix
// socket. The first Client to be built starts the server and retries until it can connect; each
// benchmark run then keeps one blocking connection and has one request outstanding at a time.
// Requests are turned into JSON before the timed loop, so an iteration covers framing, the socket
// and the server's work. An empty string from ask() stands for failure, and the benchmarks stop on
// it.
extern char** environ;

namespace {

namespace codec = trov_common::bytes_codec;
namespace ipc = corvend_remote::ipc;

class Server {
 public:
  // If the folder or the spawn fails, pid_ stays or becomes -1 and nothing is thrown; the
  // benchmarks notice when no Client can connect.
  Server() {
    char tmpl[] = "/tmp/armbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    home_ = tmpl;
    postfix_ = "_armbench" + std::to_string(::getpid());
    // With effective uid 1000 and pid 4242 this is /tmp/CorvendRemote-1000/ipc_armbench4242.
    socket_ = "/tmp/CorvendRemote-" + std::to_string(::geteuid()) + "/ipc" + postfix_;
    std::vector<std::string> env = {"HOME=" + home_, "ARM_SERVER_POSTFIX=" + postfix_,
                                    "XPC_SERVICE_NAME=io.corvend.remote.ui"};
    // The pointers refer to the strings in env, so env must be complete before they are taken and
    // must outlive the spawn. The child gets just these three variables and inherits none of the
    // parent's.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = BENCH_ARM_SERVER;
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Server() {
    // The guard matters: kill() with -1 would signal every process this user may signal. Waiting
    // for the child means its files are removed only after it has ended.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
    std::filesystem::remove(socket_ + ".pid", ec);
    std::filesystem::remove_all(home_, ec);
  }
  const std::string& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string home_, postfix_, socket_;
};

Server& server() {
  static Server s;
  return s;
}

class Client {
 public:
  Client() : in_(8192) {
    // The server needs time to bind, so a refused connection is retried with a new socket: 500
    // tries, 10 ms apart, about 5 seconds in all.
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, server().socket().c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends one request and waits for one reply frame; its payload.
  std::string ask(const std::string& payload) {
    // Both buffers outlive the call, but only out_ is cleared; in_ may still hold bytes that were
    // read past the previous reply.
    out_.clear();
    if (!codec::length_prefix_encode(codec_, payload, out_)) return {};
    if (::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out_.size())) {
      return {};
    }
    for (;;) {
      // Decoding comes before reading, as a whole frame may already be buffered. A false outer
      // result is a framing error, while an empty inner one means more bytes are needed.
      auto frame = codec::length_prefix_decode(codec_, in_);
      if (!frame) return {};
      if (*frame) return std::string((*frame)->as_string_view());
      auto room = in_.prepare(4096);
      const ssize_t n = ::read(fd_, room.data(), room.size());
      if (n <= 0) return {};
      in_.commit(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  codec::LengthPrefixCodec codec_;
  codec::ByteBuffer in_;
  codec::ByteBuffer out_;
};

void run_queries(benchmark::State& state, const std::string& request) {
  Client client;
  if (!client.ok()) return state.SkipWithError("arm_server did not start");
  for (auto _ : state) {
    if (client.ask(request).empty()) return state.SkipWithError("no reply");
  }
}

void BM_NatTypeRoundTrip(benchmark::State& state) {
  run_queries(state, ipc::data_to_json(ipc::Data(ipc::msg::NatType{})));
}

void BM_SyncConfigPull(benchmark::State& state) {
  run_queries(state, ipc::data_to_json(ipc::Data(ipc::msg::SyncConfig{})));
}

// Each iteration changes option "lang", so each write stores the record it changed.
void BM_OptionsWrite(benchmark::State& state) {
  Client client;
  if (!client.ok()) return state.SkipWithError("arm_server did not start");
  // Both requests are built in advance and sent in turn (de, fr, de), so neighbouring writes in
  // the loop always differ.
  const std::string writes[2] = {
      ipc::data_to_json(ipc::Data(ipc::msg::Options{ipc::StringMap{{"lang", "de"}}})),
      ipc::data_to_json(ipc::Data(ipc::msg::Options{ipc::StringMap{{"lang", "fr"}}}))};
  std::size_t i = 0;
  for (auto _ : state) {
    if (client.ask(writes[i++ % 2]).empty()) return state.SkipWithError("no reply");
  }
}

void BM_SyncConfigPush(benchmark::State& state) {
  Client client;
  if (!client.ok()) return state.SkipWithError("arm_server did not start");
  auto pulled =
      ipc::decode_data_frame(client.ask(ipc::data_to_json(ipc::Data(ipc::msg::SyncConfig{}))));
  // The order of the tests guards the accesses: a decoded frame, then the right alternative, then
  // a value that is present.
  if (!pulled || !std::holds_alternative<ipc::msg::SyncConfig>(*pulled) ||
      !std::get<ipc::msg::SyncConfig>(*pulled).value) {
    return state.SkipWithError("no records pulled");
  }
  ipc::msg::SyncConfig push = std::get<ipc::msg::SyncConfig>(*pulled);
  std::string pushes[2];
  for (int k = 0; k < 2; ++k) {
    // The push is the server's own records sent back with just this option changed.
    push.value->second.options["lang"] = k == 0 ? "de" : "fr";
    pushes[k] = ipc::data_to_json(ipc::Data(push));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (client.ask(pushes[i++ % 2]).empty()) return state.SkipWithError("no reply");
  }
}

BENCHMARK(BM_NatTypeRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SyncConfigPull)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OptionsWrite)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SyncConfigPush)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
