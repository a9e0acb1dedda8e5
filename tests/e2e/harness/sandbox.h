#pragma once

// Whole-binary test harness.
//
// Each test executable links trov_e2e_main, whose main() moves the process into its own mount
// namespace (root only; otherwise every sandbox test skips). A `Sandbox` then builds, inside
// that namespace only:
//   <tmpfs>/root   overlay with lowerdir=/ and a tmpfs upper layer: the test's "/", which may
//                  be changed freely without touching the machine
//   /dev /sys      bound from the host
//   /proc          a fresh proc of the sandbox's own PID namespace
//   /tmp /run             private tmpfs
//   /Library/LaunchDaemons /Library/LaunchAgents /Applications /var/root   created, as on macOS
//   the build folder      bound at its own path, so it is seen live
//   home()                an empty HOME folder for the programs run
// Every program run in it lives in one PID namespace of the sandbox's own, whose pid 1 is a
// small reaper of the harness: programs see only each other (tools that find or kill processes
// by name stay inside), and an orphan is reaped at once, so a finished process never lingers as
// a zombie that `kill -0` would still find. Optionally they share a network namespace of their
// own too, with only loopback, up. Programs run chrooted into it, as root or as another uid,
// with a chosen environment; their stdout and stderr go to files outside the sandbox. Paths given
// to the methods below are paths inside the sandbox unless named host_*. Everything is unmounted
// when the Sandbox goes and every process in its PID namespace is killed; as the namespaces are
// private, nothing outlives the test process anyway.
//
// One thread only: the test's own.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/trov_common/src/base/error.h"

namespace trov_e2e {

// Where the bundle's executables live by default.
inline constexpr char kAppMacOSDir[] = "/Applications/CorvendRemote.app/Contents/MacOS";

// Enters a private mount namespace with / made recursively private. Call first in main().
void enter_private_mount_namespace();
// Empty when sandboxes can be built; otherwise the reason they cannot.
const std::string& sandbox_unavailable_reason();

// Host path of the `service` executable of this build.
std::string service_binary();

struct RunOptions {
  // Options with only the arguments set.
  static RunOptions with_args(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return options;
  }

  std::vector<std::string> args;     // after argv[0]
  std::optional<std::string> argv0;  // argv[0]; the program path by default
  uid_t uid = 0;                     // uid 0 keeps root; others drop all groups
  gid_t gid = 0;
  // Added to the default environment (PATH, HOME=home(), and any sanitizer options of the
  // test process); an entry here wins.
  std::map<std::string, std::string> env;
  bool clear_env = false;  // start from an empty environment instead
  std::string cwd = "/";
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  std::string start_error;  // not empty: the program never ran
  bool exited = false;      // ended by itself: exit_code holds its status
  int exit_code = -1;
  int term_signal = 0;     // ended by this signal
  bool timed_out = false;  // killed by wait() at the timeout
  std::string out;
  std::string err;
};

// A program started by Sandbox::spawn. Killed (whole process group) and reaped when dropped.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  // Its pid as the test sees it, and inside the sandbox's PID namespace (-1 once reaped).
  pid_t pid() const { return pid_; }
  pid_t sandbox_pid() const;
  // Sends `signal` to the process; false when it has already been reaped.
  bool kill(int signal);
  // Waits until it ends, at most `timeout`, then kills it with SIGKILL; reads its output.
  RunResult wait(std::chrono::milliseconds timeout);
  // What it has written to stdout / stderr so far.
  std::string out_so_far() const;
  std::string err_so_far() const;

 private:
  friend class Sandbox;
  Process(pid_t pid, std::string out_path, std::string err_path);

  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

struct SandboxOptions {
  // Programs share a network namespace with only loopback, up.
  bool network_namespace = false;
};

class Sandbox {
 public:
  static trov_common::Result<std::unique_ptr<Sandbox>> create(const SandboxOptions& options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Host path of the sandbox's "/" and of a path inside it.
  const std::string& host_root() const { return root_; }
  std::string host_path(std::string_view path) const;
  // HOME of the programs run: an empty folder, mode 0755, owned by root.
  const std::string& home() const { return home_; }

  // Creates `path` and missing parents (parents 0755 root); sets mode and owner of `path`.
  trov_common::Status make_dir(std::string_view path, mode_t mode = 0755, uid_t uid = 0,
                               gid_t gid = 0);
  trov_common::Status write_file(std::string_view path, std::string_view bytes, mode_t mode = 0644);
  std::optional<std::string> read_file(std::string_view path) const;
  bool exists(std::string_view path) const;
  // Permission bits of `path` (not following a final symlink); nullopt when missing.
  std::optional<mode_t> mode_of(std::string_view path) const;
  // Names in a folder, sorted; empty when missing.
  std::vector<std::string> list_dir(std::string_view path) const;

  // Copies a host file to <dir>/<name> in the sandbox with mode 0755 and returns that path.
  trov_common::Result<std::string> install_binary(const std::string& host_file,
                                                  std::string_view dir, std::string_view name);
  // install_binary(service_binary(), dir, "service").
  trov_common::Result<std::string> install_service(std::string_view dir = kAppMacOSDir);

  // Runs `program` (a sandbox path, or a name looked up on the sandbox's PATH) to its end.
  RunResult run(std::string_view program, const RunOptions& options);
  // Starts `program` and returns at once.
  trov_common::Result<Process> spawn(std::string_view program, const RunOptions& options);

  // While alive, moves the calling thread into the sandbox's network namespace (or fails
  // without one), so that peers the test starts itself listen where the programs connect.
  class NetworkScope {
   public:
    NetworkScope(NetworkScope&& other) noexcept;
    NetworkScope& operator=(NetworkScope&&) = delete;
    ~NetworkScope();

   private:
    friend class Sandbox;
    explicit NetworkScope(int saved_fd) : saved_fd_(saved_fd) {}
    int saved_fd_ = -1;
  };
  trov_common::Result<NetworkScope> enter_network_namespace() const;

 private:
  Sandbox() = default;
  trov_common::Status build(const SandboxOptions& options);
  trov_common::Status start_reaper(bool network_namespace);
  void tear_down();
  std::string resolve_program(std::string_view program, const RunOptions& options) const;

  std::string base_;  // host: the tmpfs holding everything
  std::string root_;  // host: base_/root, the overlay
  std::string home_;
  unsigned next_output_ = 0;
  bool base_mounted_ = false;
  bool root_mounted_ = false;
  pid_t reaper_ = -1;       // pid 1 of the PID namespace
  int pid_ns_fd_ = -1;      // the sandbox's PID namespace
  int own_pid_ns_fd_ = -1;  // the test's, to return to after each fork
  int net_ns_fd_ = -1;      // the sandbox's network namespace, if any
};

// Fixture for sandbox tests: skips without a namespace, builds a fresh Sandbox per test.
class SandboxTest : public ::testing::Test {
 protected:
  // The options of the sandboxes this fixture builds.
  virtual SandboxOptions sandbox_options() const { return {}; }
  void SetUp() override;
  void TearDown() override;
  Sandbox& sandbox() { return *sandbox_; }

 private:
  std::unique_ptr<Sandbox> sandbox_;
};

}  // namespace trov_e2e
