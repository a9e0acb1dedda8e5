/*
 * Starts child programs through posix_spawn: one kind is waited for with its output captured, the
 * others are left running with their streams on /dev/null. Each start builds a SpawnSetup, adds
 * the child's file actions, lets default_signals set the attribute flags and then spawns. The
 * waited run makes its pipes first, drops its write ends after the spawn, drains the read ends in
 * collect and only then reaps the child.
 */
#include "src/platform/process/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

extern char** environ;

namespace corvend_remote::platform {

using trov_common::Error;
using trov_common::Result;

namespace {

// Owns a spawn's attribute and file-action objects and the argument vector.
class SpawnSetup {
 public:
  SpawnSetup(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    owned_.reserve(args.size() + 1);
    owned_.push_back(program);
    owned_.insert(owned_.end(), args.begin(), args.end());
    argv_.reserve(owned_.size() + 1);
    // argv_ points into the strings of owned_, so owned_ must not change once these pointers are
    // taken.
    for (std::string& arg : owned_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The service ignores SIGPIPE and its threads may block signals; tools get the defaults
  // (every disposition, when `all` is set).
  void default_signals(short extra_flags, bool all = false) {
    sigset_t defaults;
    sigemptyset(&defaults);
    if (all) {
      sigfillset(&defaults);
      // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set.
      sigdelset(&defaults, SIGKILL);
      sigdelset(&defaults, SIGSTOP);
    }
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    // The signal set, mask and process group take effect only through the flags set here, so each
    // start calls this before spawn.
    posix_spawnattr_setflags(
        &attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
  }

  // Returns posix_spawn's error number (0 on success).
  int spawn(const std::string& program, ProgramLookup lookup, pid_t* pid) {
    return lookup == ProgramLookup::kSearchPath
               ? ::posix_spawnp(pid, program.c_str(), &actions, &attr, argv_.data(), environ)
               : ::posix_spawn(pid, program.c_str(), &actions, &attr, argv_.data(), environ);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

 private:
  std::vector<std::string> owned_;
  std::vector<char*> argv_;
};

void close_fd(int& fd) {
  // A negative descriptor means not open, and -1 is stored back so a second call does nothing.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Drains both pipes until each reaches end of file; poll keeps a child that fills one pipe
// while we block on the other from deadlocking.
void collect(int out_fd, int err_fd, std::string& out, std::string& err) {
  char buf[4096];
  // err_fd is -1 when standard error is not captured; the loop then ends with out_fd alone.
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, POLLHUP included, since a hangup may leave data in the pipe and
      // end of file shows only as a read of 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

bool ProgramRun::exited_zero() const noexcept {
  // The exit code counts only after a normal exit: a raw status of 9 is death by signal 9 and
  // gives false, as does 256, which is exit code 1.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<ProgramRun> run_program(const std::string& program, const std::vector<std::string>& args,
                               ProgramLookup lookup, StandardError standard_error) {
  const bool capture_err = standard_error == StandardError::kCapture;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return trov_common::fail_errno(errno);
  if (capture_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // close may overwrite errno, so the cause is kept first.
    const int saved = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return trov_common::fail_errno(saved);
  }

  SpawnSetup setup(program, args);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 stays open across exec, while the pipe's own descriptors close there
  // through O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  if (capture_err) {
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  setup.default_signals(0);

  pid_t pid = -1;
  const int rc = setup.spawn(program, lookup, &pid);
  // While we hold a write end, the pipe never reaches end of file and collect would not return.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return tl::unexpected(Error::from_errno(rc));
  }

  ProgramRun run;
  // Drain before waiting: a child blocked on a full pipe would not exit, and waitpid would block
  // with it.
  collect(out_pipe[0], err_pipe[0], run.standard_output, run.standard_error);
  while (::waitpid(pid, &run.wait_status, 0) < 0) {
    if (errno != EINTR) return trov_common::fail_errno(errno);
  }
  return run;
}

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  SpawnSetup setup(program, args);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors opened without close-on-exec elsewhere (the update lock above all) must not
  // outlive us in a child that replaces the service.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  setup.default_signals(POSIX_SPAWN_SETPGROUP, true);

  pid_t pid = -1;
  const int rc = setup.spawn(program, ProgramLookup::kExactPath, &pid);
  if (rc != 0) return tl::unexpected(Error::from_errno(rc));
  return pid;
}

Result<pid_t> spawn_in_new_session(const std::string& program) {
  SpawnSetup setup(program, {});
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The new session also gives the child its own process group, so no setpgroup is needed, and it
  // starts without a controlling terminal.
  setup.default_signals(POSIX_SPAWN_SETSID, true);

  pid_t pid = -1;
  const int rc = setup.spawn(program, ProgramLookup::kExactPath, &pid);
  if (rc != 0) return tl::unexpected(Error::from_errno(rc));
  return pid;
}

}  // namespace corvend_remote::platform
