// Figures of the real daemon, run by hand as root: each mode starts `service`
// in a sandbox (a private overlay of /, as the whole-binary tests use) and drives it with
// bench_ipc_client installed beside it under the application's name.
//   bench_ipc_daemon roundtrip [n]     pull round trip against a bare socket ping-pong
//   bench_ipc_daemon load              256 clients x 100 pulls while 8 clients push; RSS
//   bench_ipc_daemon fault [rounds]    SIGKILL during pushes; the stored records after each
// Prints "key value" lines; exits 1 when a check fails.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <toml++/toml.h>

#include "tests/e2e/harness/sandbox.h"

namespace {

using trov_e2e::Process;
using trov_e2e::RunOptions;
using trov_e2e::RunResult;
using trov_e2e::Sandbox;

constexpr char kSocket[] = "/tmp/CorvendRemote-service/ipc_service";
// Logged when the service is listening; start_daemon counts its occurrences to know when clients
// may connect.
constexpr char kServing[] = "Started protected ipc service server: postfix=_service";

// Holds the sandbox and the two installed programs for the whole run. init must have succeeded
// before anything else is called, since the other members use sandbox_ unchecked. Daemons started
// one after another share its files, which is what lets records outlive a kill.
class Bench {
 public:
  bool init() {
    auto created = Sandbox::create();
    if (!created) {
      std::fprintf(stderr, "sandbox: %s\n", created.error().message.c_str());
      return false;
    }
    sandbox_ = std::move(*created);
    auto service = sandbox_->install_service();
    auto client =
        sandbox_->install_binary(BENCH_IPC_CLIENT, trov_e2e::kAppMacOSDir, "CorvendRemote");
    if (!service || !client) return false;
    service_ = *service;
    client_ = *client;
    return true;
  }

  // Joins all the service's log files. One that cannot be read counts as empty.
  std::string log_text() {
    std::string all;
    const std::string dir = sandbox_->home() + "/Library/Logs/CorvendRemote/service";
    for (const std::string& name : sandbox_->list_dir(dir)) {
      all += sandbox_->read_file(dir + "/" + name).value_or("");
    }
    return all;
  }
  static std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    // The search resumes one character further on, so overlapping matches count too.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Returns once the daemon has logged that it serves, or nothing if it cannot be spawned or takes
  // over 20 seconds.
  std::optional<Process> start_daemon() {
    // Logs of earlier starts remain, so the line's mere presence proves nothing. On a third start
    // the count is 2 beforehand, and the wait lasts until it is 3.
    const std::size_t before = count(log_text(), kServing);
    auto process = sandbox_->spawn(service_, RunOptions{});
    if (!process) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(log_text(), kServing) <= before) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::move(*process);
  }

  RunResult client(std::vector<std::string> args, std::chrono::seconds timeout) {
    // The client expects the mode first and the socket second, so {"load", "256"} becomes load,
    // socket, 256. The list must hold at least the mode, or the insertion point is invalid.
    args.insert(args.begin() + 1, kSocket);
    RunOptions options = RunOptions::with_args(std::move(args));
    options.timeout = timeout;
    return sandbox_->run(client_, options);
  }
  // Returns while the client is still running, which lets run_fault kill the daemon in the middle
  // of its pushes.
  std::optional<Process> spawn_client(std::vector<std::string> args) {
    args.insert(args.begin() + 1, kSocket);
    auto process = sandbox_->spawn(client_, RunOptions::with_args(std::move(args)));
    if (!process) return std::nullopt;
    return std::move(*process);
  }

  // VmRSS and VmHWM of a process, in KiB.
  static std::pair<long, long> memory_kib(pid_t pid) {
    // Plain reads: iostreams trip -Wnull-dereference in optimised builds.
    std::string text;
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
    auto field = [&](std::string_view key) {
      const auto at = text.find(key);
      // atol skips the blanks after the key and stops at the unit.
      return at == std::string::npos ? -1L : std::atol(text.c_str() + at + key.size());
    };
    return {field("VmRSS:"), field("VmHWM:")};
  }

  // The "bench-seq" option in the Config2 file; none when it does not parse.
  std::optional<std::string> stored_seq_in_file() {
    const std::string base =
        sandbox_->home() + "/Library/Preferences/io.corvend.CorvendRemote/CorvendRemote";
    auto config = sandbox_->read_file(base + ".toml");
    auto config2 = sandbox_->read_file(base + "2.toml");
    // Both files must exist and parse, although only the second holds the option: a kill that
    // damaged either one shows up as nothing. A parsed file without the option gives an empty
    // string.
    if (!config || !config2) return std::nullopt;
    try {
      (void)toml::parse(*config);
      toml::table t = toml::parse(*config2);
      return std::string(t["options"]["bench-seq"].value_or(std::string_view()));
    } catch (const toml::parse_error&) {
      return std::nullopt;
    }
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::string service_;
  std::string client_;
};

int run_roundtrip(Bench& b, int n) {
  auto daemon = b.start_daemon();
  if (!daemon) return 1;
  RunResult r = b.client({"roundtrip", std::to_string(n)}, std::chrono::seconds(300));
  // Printed before the exit code is judged, so the figures gathered so far show even when a check
  // failed.
  std::fputs(r.out.c_str(), stdout);
  return r.exited && r.exit_code == 0 ? 0 : 1;
}

int run_load(Bench& b) {
  auto daemon = b.start_daemon();
  if (!daemon) return 1;
  // Gives the daemon a moment to settle after its ready line before the idle figures are read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto [idle_rss, idle_hwm] = Bench::memory_kib(daemon->pid());
  std::printf("idle_rss_kib %ld\nidle_peak_kib %ld\n", idle_rss, idle_hwm);
  RunResult r = b.client({"load", "256", "100", "8"}, std::chrono::seconds(600));
  std::fputs(r.out.c_str(), stdout);
  // Read while the daemon is still running; the peak covers the load just finished.
  auto [rss, hwm] = Bench::memory_kib(daemon->pid());
  std::printf("loaded_rss_kib %ld\nloaded_peak_kib %ld\n", rss, hwm);
  // The file holds what the last pull returned.
  const std::string marker = "final_seq ";
  const auto at = r.out.find(marker);
  // Cuts out the text between the marker and the line end. For "final_seq 3:17" at position 0 the
  // newline is at 14, so 14 - 0 - 10 leaves the 4 characters of "3:17".
  const std::string final_seq =
      at == std::string::npos
          ? ""
          : r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
  const auto in_file = b.stored_seq_in_file();
  std::printf("file_seq %s\n", in_file.value_or("<unparsable>").c_str());
  const bool ok = r.exited && r.exit_code == 0 && in_file && *in_file == final_seq;
  std::printf("load_ok %s\n", ok ? "yes" : "no");
  return ok ? 0 : 1;
}

// Each round starts the daemon on the files the last one left, kills it at a random moment of a
// push sequence and compares the file with the last acknowledgement. Numbers go on rising across
// rounds, so a stale record cannot pass for a new one.
int run_fault(Bench& b, int rounds) {
  // The fixed seed repeats the same delays in every run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(5, 150);
  long next = 1;
  int failures = 0;
  long stored_later = 0;
  for (int round = 0; round < rounds; ++round) {
    auto daemon = b.start_daemon();
    if (!daemon) {
      std::printf("round %d: daemon did not start\n", round);
      return 1;
    }
    // After a restart the records are those of before the kill.
    if (round > 0) {
      RunResult pulled = b.client({"pull"}, std::chrono::seconds(20));
      const auto in_file = b.stored_seq_in_file();
      // A failed pull prints nothing and so never matches, which counts as a failure too.
      if (pulled.out != "stored " + in_file.value_or("?") + "\n") {
        std::printf("round %d: pull after restart gave '%s', file '%s'\n", round,
                    pulled.out.c_str(), in_file.value_or("?").c_str());
        ++failures;
      }
    }
    auto pusher = b.spawn_client({"pusher", std::to_string(next)});
    if (!pusher) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    daemon->kill(SIGKILL);
    // The file is inspected later in the round, so the daemon must be gone first.
    daemon->wait(std::chrono::seconds(10));
    // The pusher ends by itself once its connection breaks, and its complete output is then at
    // hand.
    RunResult pushed = pusher->wait(std::chrono::seconds(20));
    // Stands when the kill came before the first acknowledgement: the records should then still be
    // those of the previous round.
    long last_acked = next - 1;
    for (auto at = pushed.out.find("acked "); at != std::string::npos;
         at = pushed.out.find("acked ", at + 1)) {
      // Skips the six characters of "acked "; the last match wins.
      last_acked = std::atol(pushed.out.c_str() + at + 6);
    }
    const auto in_file = b.stored_seq_in_file();
    // No stored number counts as 0, which is also last_acked in the first round if nothing was
    // acknowledged.
    const long stored = in_file && !in_file->empty() ? std::atol(in_file->c_str()) : 0;
    // The push in flight at the kill may have been stored before its reply went out.
    const bool ok = in_file.has_value() && (stored == last_acked || stored == last_acked + 1);
    // With 41 acknowledged, the file may hold 41, or 42 if the kill fell between storing and
    // replying. 40 would mean that an acknowledged push was lost.
    if (stored == last_acked + 1) ++stored_later;
    if (!ok) {
      std::printf("round %d: last acked %ld, stored '%s'\n", round, last_acked,
                  in_file.value_or("<unparsable>").c_str());
      ++failures;
    }
    // Starts past a push that was stored but not acknowledged: with 41 acknowledged and 42 stored,
    // the next is 43. Next round's last_acked then begins at 42, in step with the file.
    next = std::max(last_acked, stored) + 1;
  }
  std::printf("fault_rounds %d\nfault_failures %d\npushes_acked %ld\nstored_unacked_push %ld\n",
              rounds, failures, next - 1, stored_later);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first, so that the sandbox check and all later mounts happen inside the private
  // namespace.
  trov_e2e::enter_private_mount_namespace();
  if (!trov_e2e::sandbox_unavailable_reason().empty()) {
    std::fprintf(stderr, "%s\n", trov_e2e::sandbox_unavailable_reason().c_str());
    return 2;
  }
  const std::string mode = argc > 1 ? argv[1] : "roundtrip";
  Bench bench;
  // 2 tells a setup that could not run from 1, a check that failed.
  if (!bench.init()) return 2;
  if (mode == "roundtrip") return run_roundtrip(bench, argc > 2 ? std::atoi(argv[2]) : 10000);
  if (mode == "load") return run_load(bench);
  if (mode == "fault") return run_fault(bench, argc > 2 ? std::atoi(argv[2]) : 50);
  std::fprintf(stderr, "usage: %s roundtrip [n] | load | fault [rounds]\n", argv[0]);
  return 64;
}
