/*
 * Builds a throwaway root filesystem and PID namespace for a test and runs programs inside them.
 * enter_private_mount_namespace() has to succeed first, or Sandbox::create() refuses. build() then
 * lays an overlay over the host's / and start_reaper() forks the process that holds the new
 * namespace open. spawn() forks into that namespace, enters the root and execs, with output going
 * to files under base_ that Process reads back by path. PID namespace switches affect the calling
 * thread's later forks, so each one is undone right after its fork. tear_down() kills the reaper
 * before it detaches the mounts.
 */
#include "tests/e2e/harness/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "tests/e2e/harness/loopback.h"

extern char** environ;

namespace trov_e2e {
namespace {

namespace stdfs = std::filesystem;
using trov_common::Error;
using trov_common::Result;
using trov_common::Status;

constexpr char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// An empty string means sandboxes can be made. The initial text makes a test executable that
// forgets the setup call report that, instead of mounting in the host's namespace.
std::string& unavailable_reason() {
  static std::string reason = "enter_private_mount_namespace() was not called";
  return reason;
}

// Reads errno itself, so call it straight after the failing call and before any cleanup; the
// callers here close descriptors only after building the failure.
tl::unexpected<Error> os_failure(const std::string& what) {
  return tl::unexpected(Error::from_errno(what, errno));
}

// Gives -1 when the status file cannot be read, which the caller's test for exactly 1 also
// rejects.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the 8 characters of "Threads:"; atoi passes over the tab, so "Threads:\t1" gives 1.
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

Status mount_or_fail(const char* source, const std::string& target, const char* type,
                     unsigned long flags, const std::string& data = {}) {
  if (::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
    // Bind mounts pass no type, so the message names their source instead.
    return os_failure(std::string("mount ") + (type ? type : source) + " on " + target);
  }
  return {};
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> slurp(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string bytes;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) bytes.append(buf, n);
  std::fclose(file);
  return bytes;
}

// Empty entries are dropped: "/a::/b" gives "/a" and "/b", because the second pass finds end ==
// pos == 3. An empty list gives no directories.
std::vector<std::string> split_path_list(const std::string& list) {
  std::vector<std::string> dirs;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(':', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) dirs.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return dirs;
}


// Does nothing, but has to be installed: SIGCHLD is ignored by default and would then not wake
// sigsuspend().
void on_child_signal(int) {}

// Pid 1 of a sandbox's PID namespace: mounts the namespace's /proc in the sandbox, then reaps
// every process that ends up as its child until it is killed, which kills the namespace.
[[noreturn]] void run_reaper(int report_fd, const char* proc_dir, bool network_namespace) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Holds the number of the failed step, 0 for none, and its errno. The numbers index kSteps in
  // start_reaper(), so both must change together. The else-if chain stops at the first failure, so
  // errno still belongs to it.
  int report[2] = {0, 0};
  if (network_namespace && ::unshare(CLONE_NEWNET) != 0) {
    report[0] = 1;
  } else if (network_namespace && !trov_e2e::bring_loopback_up()) {
    report[0] = 2;
  } else if (::mount("proc", proc_dir, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    // A proc mount shows the PID namespace of the process that mounts it, so this has to happen
    // here and not in the parent.
    report[0] = 3;
  }
  report[1] = errno;
  (void)!::write(report_fd, report, sizeof report);
  if (report[0] != 0) ::_exit(1);
  ::close_range(3, ~0u, 0);
  // Signals stay blocked except inside sigsuspend(). A child that ends between the last waitpid()
  // and the sigsuspend() leaves SIGCHLD pending, which wakes it at once; unblocked, that wakeup
  // would be lost and the zombie would stay.
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  struct sigaction action {};
  action.sa_handler = on_child_signal;
  ::sigaction(SIGCHLD, &action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  for (;;) {
    // Several exits can merge into one SIGCHLD, so each wakeup reaps until nothing is left to
    // collect.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::sigsuspend(&none);
  }
}

}  // namespace

// Each early return leaves its cause in the shared reason, and only the full sequence clears it.
// Nothing is thrown or printed; tests find out through sandbox_unavailable_reason().
void enter_private_mount_namespace() {
  std::string& reason = unavailable_reason();
  if (::geteuid() != 0) {
    reason = "needs root for a private mount namespace";
    return;
  }
  // unshare() moves only the calling thread; any other thread would stay behind.
  if (int threads = thread_count(); threads != 1) {
    reason = "the process must still be single-threaded to enter a mount namespace (threads: " +
             std::to_string(threads) + ")";
    return;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    reason = std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    return;
  }
  // The new namespace inherits the propagation type of its mounts. Where / is shared, sandbox
  // mounts would otherwise spread back to the host; MS_REC covers the mounts below / too.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    reason = std::string("making / private failed: ") + std::strerror(errno);
    return;
  }
  reason.clear();
}

const std::string& sandbox_unavailable_reason() { return unavailable_reason(); }

std::string service_binary() { return TROV_E2E_SERVICE_BINARY; }

// ---- Process ----

Process::Process(pid_t pid, std::string out_path, std::string err_path)
    : pid_(pid), out_path_(std::move(out_path)), err_path_(std::move(err_path)) {}

// The source is left with pid -1, so its destructor neither kills nor reaps the process that moved
// here.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // A process still owned by the target is killed and reaped before its pid is overwritten;
    // otherwise nobody would collect it.
    if (pid_ > 0) wait(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    out_path_ = std::move(other.out_path_);
    err_path_ = std::move(other.err_path_);
  }
  return *this;
}

// A process that is still running does not outlive its owner: a zero timeout makes wait() kill its
// group and reap it.
Process::~Process() {
  if (pid_ > 0) wait(std::chrono::milliseconds(0));
}

// Signals the process alone, not its group. The check on pid_ matters because kill(-1, ...) would
// signal every process the caller may reach.
bool Process::kill(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

// Looks the process up in the test's own /proc, where pid_ is valid. Gives -1 once the process has
// been reaped or when no "NSpid:" line is found.
pid_t Process::sandbox_pid() const {
  if (pid_ <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "NSpid:" lists the pid in each namespace from the outermost; the last is the sandbox's.
    if (line.starts_with("NSpid:")) {
      // For "NSpid:\t4120\t7" this finds the second tab, and the number after it is 7.
      const std::size_t last = line.find_last_of(" \t");
      return static_cast<pid_t>(std::atoi(line.c_str() + last + 1));
    }
  }
  return -1;
}

// Polls until the process ends or the deadline passes, then kills it. Every path leaves pid_ at
// -1, so the pid is never signalled after the kernel may have reused it, and a second call returns
// "already reaped".
RunResult Process::wait(std::chrono::milliseconds timeout) {
  RunResult result;
  if (pid_ <= 0) {
    result.start_error = "already reaped";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pauses run 1, 2, 4, 8, 16 and then 20 ms: short programs are noticed quickly and long ones
  // cost little polling.
  auto pause = std::chrono::milliseconds(1);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) {
      result.start_error = std::string("waitpid: ") + std::strerror(errno);
      pid_ = -1;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A zero timeout is a request to stop the process now, so it is not reported as timed out.
      result.timed_out = timeout.count() > 0;
      ::kill(-pid_, SIGKILL);  // its whole group: it may have started helpers
      ::kill(pid_, SIGKILL);
      // Blocking is acceptable here because SIGKILL has been sent; only an interrupted call is
      // repeated.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  // Read after the process has ended, so everything it wrote itself is included.
  result.out = out_so_far();
  result.err = err_so_far();
  return result;
}

std::string Process::out_so_far() const { return slurp(out_path_).value_or(""); }
std::string Process::err_so_far() const { return slurp(err_path_).value_or(""); }

// ---- Sandbox ----

Result<std::unique_ptr<Sandbox>> Sandbox::create(const SandboxOptions& options) {
  if (!sandbox_unavailable_reason().empty()) {
    return trov_common::fail(sandbox_unavailable_reason());
  }
  std::unique_ptr<Sandbox> sandbox(new Sandbox());
  // On failure the half-built sandbox is destroyed on return, and tear_down() undoes just the
  // steps that were recorded.
  if (auto built = sandbox->build(options); !built) return tl::unexpected(built.error());
  return sandbox;
}

Sandbox::~Sandbox() { tear_down(); }

Status Sandbox::build(const SandboxOptions& options) {
  char pattern[] = "/tmp/trov-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return os_failure("mkdtemp");
  base_ = pattern;
  // Overlay needs its upper and work folders on one filesystem, so both go on this tmpfs. It also
  // keeps everything the test writes in memory.
  if (auto m = mount_or_fail("tmpfs", base_, "tmpfs", 0, "mode=0755"); !m) return m;
  base_mounted_ = true;
  for (const char* sub : {"upper", "work", "root", "output"}) {
    if (::mkdir((base_ + "/" + sub).c_str(), 0755) != 0) {
      return os_failure("mkdir " + base_ + "/" + sub);
    }
  }
  root_ = base_ + "/root";
  if (auto m = mount_or_fail("overlay", root_, "overlay", 0,
                             "lowerdir=/,upperdir=" + base_ + "/upper,workdir=" + base_ + "/work");
      !m) {
    return m;
  }
  root_mounted_ = true;

  // An overlay over / shows only that one filesystem, not what is mounted below it, so these two
  // trees are bound in separately.
  for (const char* host : {"/dev", "/sys"}) {
    if (auto m = mount_or_fail(host, root_ + host, nullptr, MS_BIND | MS_REC); !m) return m;
  }
  // Needs the overlay in place, as the reaper mounts /proc inside it. The fork shares this mount
  // namespace, so that mount is visible here too.
  if (auto started = start_reaper(options.network_namespace); !started) return started;
  // Fresh filesystems hide the host's /tmp and /run, so sockets and pid files there belong to this
  // sandbox alone.
  if (auto m = mount_or_fail("tmpfs", root_ + "/tmp", "tmpfs", 0, "mode=1777"); !m) return m;
  if (auto m = mount_or_fail("tmpfs", root_ + "/run", "tmpfs", 0, "mode=0755"); !m) return m;

  // The overlay's lower layer must not change under it, so the live build folder is bound.
  const std::string build_dir = TROV_E2E_BUILD_DIR;
  std::error_code ec;
  stdfs::create_directories(host_path(build_dir), ec);  // present already unless under /tmp
  if (ec) return trov_common::fail("mkdir " + host_path(build_dir) + ": " + ec.message());
  if (auto m = mount_or_fail(build_dir.c_str(), host_path(build_dir), nullptr, MS_BIND | MS_REC);
      !m) {
    return m;
  }

  for (const char* dir : {"/Library/LaunchDaemons", "/Library/LaunchAgents", "/Applications"}) {
    if (auto made = make_dir(dir, 0755); !made) return made;
  }
  if (auto made = make_dir("/var/root", 0750); !made) return made;
  home_ = "/tmp/e2e-home";
  return make_dir(home_, 0755);
}

Status Sandbox::start_reaper(bool network_namespace) {
  // Kept open for the sandbox's lifetime: start_reaper() and spawn() use it to point the thread's
  // later forks back at the test's own PID namespace.
  own_pid_ns_fd_ = ::open("/proc/thread-self/ns/pid", O_RDONLY | O_CLOEXEC);
  if (own_pid_ns_fd_ < 0) return os_failure("open /proc/thread-self/ns/pid");
  int ready[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0) return os_failure("pipe2");
  const std::string proc_dir = root_ + "/proc";
  // The next fork of this thread becomes pid 1 of a new namespace; the thread itself stays.
  if (::unshare(CLONE_NEWPID) != 0) {
    auto failure = os_failure("unshare(CLONE_NEWPID)");
    ::close(ready[0]);
    ::close(ready[1]);
    return failure;
  }
  const pid_t pid = ::fork();
  if (pid == 0) run_reaper(ready[1], proc_dir.c_str(), network_namespace);
  // Saved because the setns() below may overwrite errno.
  const int fork_error = errno;
  if (::setns(own_pid_ns_fd_, CLONE_NEWPID) != 0) std::abort();  // later forks would stray
  ::close(ready[1]);
  if (pid < 0) {
    ::close(ready[0]);
    return tl::unexpected(Error::from_errno("fork", fork_error));
  }
  reaper_ = pid;
  int report[2] = {0, 0};
  ssize_t got;
  do {
    // The parent's write end is closed by now, so a child that dies before reporting gives end of
    // file, a short read, instead of blocking forever.
    got = ::read(ready[0], report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(ready[0]);
  if (got != static_cast<ssize_t>(sizeof report)) return trov_common::fail("the reaper died");
  if (report[0] != 0) {
    static constexpr const char* kSteps[] = {"", "unshare(CLONE_NEWNET)", "loopback up",
                                             "mount proc"};
    return trov_common::fail(std::string(kSteps[report[0] & 3]) + ": " + std::strerror(report[1]));
  }
  // Opened only after the report, when the reaper has already moved to its own network namespace;
  // an earlier open could catch the one it started in.
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/";
  pid_ns_fd_ = ::open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
  if (pid_ns_fd_ < 0) return os_failure("open " + ns + "pid");
  if (network_namespace) {
    net_ns_fd_ = ::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
    if (net_ns_fd_ < 0) return os_failure("open " + ns + "net");
  }
  return {};
}

// The flags and the -1 values record what exists, so this works on a partly built sandbox and does
// nothing harmful when repeated.
void Sandbox::tear_down() {
  if (reaper_ > 0) {
    // Its end kills the whole namespace. It only becomes reapable once every process of the
    // namespace is reaped, and a Process still held elsewhere is reaped by its owner, so the
    // wait is bounded.
    ::kill(reaper_, SIGKILL);
    // At most 500 pauses of 10 ms, about 5 seconds. An error from waitpid() ends the loop as well.
    for (int i = 0; i < 500 && ::waitpid(reaper_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaper_ = -1;
  }
  for (int* fd : {&pid_ns_fd_, &own_pid_ns_fd_, &net_ns_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // A lazy detach takes the whole tree below, binds included, even while a process inside
  // still holds it open.
  if (root_mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  // The root is mounted inside base_, so it is detached first; the folder can be removed only once
  // it is no longer a mount point.
  if (base_mounted_) ::umount2(base_.c_str(), MNT_DETACH);
  if (!base_.empty()) ::rmdir(base_.c_str());
  root_mounted_ = base_mounted_ = false;
}

// "tmp/a" and "/tmp/a" both become root_ + "/tmp/a". The result is for use by the test process;
// programs inside take the path without root_.
std::string Sandbox::host_path(std::string_view path) const {
  std::string out = root_;
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

Status Sandbox::make_dir(std::string_view path, mode_t mode, uid_t uid, gid_t gid) {
  std::error_code ec;
  const std::string host = host_path(path);
  stdfs::create_directories(host, ec);
  if (ec) return trov_common::fail("mkdir " + host + ": " + ec.message());
  // Set explicitly so that the umask has no effect. Mode and owner apply to the last folder only,
  // and also when it existed before; parents made on the way keep the defaults.
  if (::chmod(host.c_str(), mode) != 0) return os_failure("chmod " + host);
  if (::chown(host.c_str(), uid, gid) != 0) return os_failure("chown " + host);
  return {};
}

Status Sandbox::write_file(std::string_view path, std::string_view bytes, mode_t mode) {
  const std::string host = host_path(path);
  std::error_code ec;
  // An error here is not reported by itself: with the parent missing, the open below fails and
  // gives the message.
  stdfs::create_directories(stdfs::path(host).parent_path(), ec);
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return trov_common::fail("cannot write " + host);
  }
  if (::chmod(host.c_str(), mode) != 0) return os_failure("chmod " + host);
  return {};
}

std::optional<std::string> Sandbox::read_file(std::string_view path) const {
  return slurp(host_path(path));
}

// lstat() does not follow links, so a dangling symlink counts as existing.
bool Sandbox::exists(std::string_view path) const {
  struct stat st {};
  return ::lstat(host_path(path).c_str(), &st) == 0;
}

std::optional<mode_t> Sandbox::mode_of(std::string_view path) const {
  struct stat st {};
  if (::lstat(host_path(path).c_str(), &st) != 0) return std::nullopt;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

// A folder that is missing or unreadable gives an empty list, so callers can poll for one that a
// program has yet to create.
std::vector<std::string> Sandbox::list_dir(std::string_view path) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(host_path(path), ec);
       !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting gives callers that join the files, such as
  // DaemonTest::log_text(), a stable order.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the path as seen inside the sandbox, ready for spawn(). A file already there under that
// name is replaced.
Result<std::string> Sandbox::install_binary(const std::string& host_file, std::string_view dir,
                                            std::string_view name) {
  if (auto made = make_dir(dir, 0755); !made) return tl::unexpected(made.error());
  std::string inside = std::string(dir) + "/" + std::string(name);
  std::error_code ec;
  stdfs::copy_file(host_file, host_path(inside), stdfs::copy_options::overwrite_existing, ec);
  if (ec) return trov_common::fail("copy " + host_file + ": " + ec.message());
  if (::chmod(host_path(inside).c_str(), 0755) != 0) return os_failure("chmod " + inside);
  return inside;
}

Result<std::string> Sandbox::install_service(std::string_view dir) {
  return install_binary(service_binary(), dir, "service");
}

// A name with a slash is used as it is. Others are searched in the PATH of options.env, or the
// default one, with each candidate checked under root_. A name that is not found comes back
// unchanged, and execve() then takes it relative to options.cwd.
std::string Sandbox::resolve_program(std::string_view program, const RunOptions& options) const {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  auto path = options.env.find("PATH");
  for (const std::string& dir :
       split_path_list(path != options.env.end() ? path->second : kDefaultPath)) {
    std::string candidate = dir + "/" + std::string(program);
    if (::access(host_path(candidate).c_str(), X_OK) == 0) return candidate;
  }
  return std::string(program);
}

// Returns only once the child has either executed the program or failed. The report pipe closes on
// exec, so end of file means success; a failed step sends its number and errno instead.
Result<Process> Sandbox::spawn(std::string_view program, const RunOptions& options) {
  // Everything the child needs is prepared here: between fork and exec only system calls.
  const std::string path = resolve_program(program, options);
  std::vector<std::string> args;
  args.push_back(options.argv0.value_or(path));
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env;
  // clear_env drops only these defaults; options.env is applied afterwards in both cases and wins
  // over them.
  if (!options.clear_env) {
    env = {{"PATH", kDefaultPath}, {"HOME", home_}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
  }
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> env_entries;
  for (const auto& [key, value] : env) env_entries.push_back(key + "=" + value);
  // argv and envp point into the strings of args and env_entries, so neither vector may change
  // from here to the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Each process gets its own pair of files, outside root_, so outputs never mix and the files do
  // not show up in the sandbox's tree.
  const unsigned n = next_output_++;
  std::string out_path = base_ + "/output/" + std::to_string(n) + ".out";
  std::string err_path = base_ + "/output/" + std::to_string(n) + ".err";
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int report[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_fd, out_fd, err_fd, report[0], report[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    auto failure = os_failure("preparing the child's descriptors");
    close_all();
    return failure;
  }

  // This does not move the calling thread; it only decides which PID namespace its next child is
  // born in.
  if (::setns(pid_ns_fd_, CLONE_NEWPID) != 0) {
    auto failure = os_failure("entering the sandbox's PID namespace");
    close_all();
    return failure;
  }
  pid_t pid = ::fork();
  const int fork_error = errno;
  // The parent switches back before anything else, whether or not the fork worked. The child skips
  // this and stays in the sandbox's namespace.
  if (pid != 0 && ::setns(own_pid_ns_fd_, CLONE_NEWPID) != 0) std::abort();
  if (pid < 0) {
    close_all();
    return tl::unexpected(Error::from_errno("fork", fork_error));
  }
  if (pid == 0) {
    // The step number indexes kSteps below. _exit() is used so the copied process runs no exit
    // handlers or destructors of the test.
    auto fail_child = [&](int which) {
      int code[2] = {which, errno};
      (void)!::write(report[1], code, sizeof code);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // The copies made by dup2() lack the close-on-exec flag, so 0, 1 and 2 survive the exec while
    // the original descriptors do not.
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail_child(1);
    if (net_ns_fd_ >= 0 && ::setns(net_ns_fd_, CLONE_NEWNET) != 0) fail_child(8);
    // chroot() leaves the working directory where it was, outside the new root; the chdir() that
    // follows moves it in and resolves options.cwd there.
    if (::chroot(root_.c_str()) != 0) fail_child(2);
    if (::chdir(options.cwd.c_str()) != 0) fail_child(3);
    // Groups go first and the user last, because giving up uid 0 takes away the right to make the
    // other changes. The same holds for the setns() and chroot() above.
    if (options.uid != 0 || options.gid != 0) {
      if (::setgroups(0, nullptr) != 0) fail_child(4);
      if (::setresgid(options.gid, options.gid, options.gid) != 0) fail_child(5);
      if (::setresuid(options.uid, options.uid, options.uid) != 0) fail_child(6);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    fail_child(7);
  }

  ::close(report[1]);
  // Marked closed so close_all() does not close it twice. The parent has to drop its write end
  // before reading, or end of file would never arrive.
  report[1] = -1;
  int code[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report[0], code, sizeof code);
  } while (got < 0 && errno == EINTR);
  close_all();
  // Takes ownership before the result is checked, so a child that failed to start is reaped as
  // well.
  Process process(pid, out_path, err_path);
  if (got > 0) {
    static constexpr const char* kSteps[] = {"",          "dup2",      "chroot",
                                             "chdir",     "setgroups", "setresgid",
                                             "setresuid", "execve",    "setns(CLONE_NEWNET)"};
    process.wait(std::chrono::milliseconds(0));
    // A missing program sends step 7 and ENOENT, which gives "execve", the path and the system's
    // text for the error.
    const auto step = static_cast<std::size_t>(code[0]);
    const char* what = step < std::size(kSteps) ? kSteps[step] : "";
    return trov_common::fail(std::string(what) + " " + path + ": " + std::strerror(code[1]));
  }
  return process;
}

// A failed start is returned in start_error rather than as an exit status, so callers can tell it
// from a program that ran and failed.
RunResult Sandbox::run(std::string_view program, const RunOptions& options) {
  auto process = spawn(program, options);
  if (!process) {
    RunResult result;
    result.start_error = process.error().message;
    return result;
  }
  return process->wait(options.timeout);
}

// The source gets -1, so only one scope switches the thread back.
Sandbox::NetworkScope::NetworkScope(NetworkScope&& other) noexcept
    : saved_fd_(std::exchange(other.saved_fd_, -1)) {}

Sandbox::NetworkScope::~NetworkScope() {
  if (saved_fd_ < 0) return;
  // Acts on the calling thread, so the scope must end on the thread that created it.
  if (::setns(saved_fd_, CLONE_NEWNET) != 0) std::abort();  // the test would go on elsewhere
  ::close(saved_fd_);
}

// Moves only the calling thread. Sockets it opens while the scope lives belong to the sandbox's
// network and stay there after the thread returns.
Result<Sandbox::NetworkScope> Sandbox::enter_network_namespace() const {
  if (net_ns_fd_ < 0) return trov_common::fail("the sandbox has no network namespace");
  const int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved < 0) return os_failure("open /proc/thread-self/ns/net");
  if (::setns(net_ns_fd_, CLONE_NEWNET) != 0) {
    auto failure = os_failure("entering the sandbox's network namespace");
    ::close(saved);
    return failure;
  }
  return NetworkScope(saved);
}

// ---- SandboxTest ----

void SandboxTest::SetUp() {
  // The skip returns from this SetUp() only; a derived one goes on running and has to check
  // IsSkipped() before it uses the sandbox, as DaemonTest does.
  if (!sandbox_unavailable_reason().empty()) GTEST_SKIP() << sandbox_unavailable_reason();
  auto created = Sandbox::create(sandbox_options());
  ASSERT_TRUE(created) << "sandbox: " << created.error().message;
  sandbox_ = std::move(*created);
}

// Runs after the test body, so Process objects local to the test have been reaped by then and the
// reaper can finish without using up its wait.
void SandboxTest::TearDown() { sandbox_.reset(); }

}  // namespace trov_e2e
