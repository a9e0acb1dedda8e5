#pragma once

// The daemon in a sandbox: `service` and the test client (named after the application, beside
// it) installed in the bundle folder, the daemon started and its log read.

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness/sandbox.h"

namespace trov_e2e {

inline constexpr char kSocketDir[] = "/tmp/CorvendRemote-service";
inline constexpr char kSocket[] = "/tmp/CorvendRemote-service/ipc_service";
inline constexpr char kPidFile[] = "/tmp/CorvendRemote-service/ipc_service.pid";
inline constexpr char kClientName[] = "CorvendRemote";
inline constexpr char kServing[] = "Started protected ipc service server: postfix=_service";
inline constexpr char kPull[] = R"({"t":"SyncConfig"})";

class DaemonTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto service = sandbox().install_service();
    ASSERT_TRUE(service) << service.error().message;
    service_ = *service;
    auto client = sandbox().install_binary(TROV_E2E_IPC_CLIENT, kAppMacOSDir, kClientName);
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
  }

 public:  // the helpers below are used from test tables too
  std::string log_dir(std::string_view app = "CorvendRemote") {
    return sandbox().home() + "/Library/Logs/" + std::string(app) + "/service";
  }
  std::string config_dir(std::string_view app = "CorvendRemote") {
    return sandbox().home() + "/Library/Preferences/io.corvend." + std::string(app);
  }
  // Every log file of the daemon runs so far, concatenated.
  std::string log_text(std::string_view app = "CorvendRemote") {
    std::string all;
    for (const std::string& name : sandbox().list_dir(log_dir(app))) {
      all += sandbox().read_file(log_dir(app) + "/" + name).value_or("");
    }
    return all;
  }
  static std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
      ++n;
    }
    return n;
  }
  // Waits until the log holds `part` at least `times` times.
  bool wait_for_log(std::string_view part, std::size_t times = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    std::string_view app = "CorvendRemote") {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(log_text(app), part) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Starts the daemon and, unless told otherwise, waits until it serves "_service".
  Process start_daemon(RunOptions options = {}, bool wait_serving = true,
                       std::string_view program = {}, std::string_view app = "CorvendRemote") {
    const std::size_t before = count(log_text(app), kServing);
    auto process = sandbox().spawn(program.empty() ? service_ : std::string(program), options);
    EXPECT_TRUE(process) << process.error().message;
    if (wait_serving) {
      EXPECT_TRUE(wait_for_log(kServing, before + 1, std::chrono::seconds(20), app))
          << log_text(app) << process->err_so_far();
    }
    return std::move(*process);
  }

  // Runs the test client with `actions`; its output lines.
  std::vector<std::string> client(std::vector<std::string> actions, uid_t uid = 0,
                                  std::string_view program = {}) {
    RunOptions options = RunOptions::with_args(std::move(actions));
    options.uid = uid;
    options.gid = uid;
    options.timeout = std::chrono::seconds(20);
    RunResult r = sandbox().run(program.empty() ? client_ : std::string(program), options);
    EXPECT_TRUE(r.exited && r.exit_code == 0)
        << r.start_error << " exit " << r.exit_code << " err " << r.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(r.out.substr(start, nl - start));
    }
    return lines;
  }

  struct stat host_lstat(std::string_view path) {
    struct stat st {};
    ::lstat(sandbox().host_path(path).c_str(), &st);
    return st;
  }

  std::string service_;
  std::string client_;
};

}  // namespace trov_e2e
