// posix_spawn and waitpid stand in for the system's child-process interface.
#include "libs/trov_common/src/platform/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace trov_common::platform {

// posix_spawn wants mutable argument pointers, so the strings are copied first. The pointers are
// taken only once `owned` is complete, because a later reallocation would leave them dangling.
Result<ChildProcess> ChildProcess::spawn(const std::string& program,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number directly, so errno is not consulted.
  if (error != 0) return fail_errno(error);
  return ChildProcess(pid);
}

Result<std::optional<int>> ChildProcess::try_wait() {
  // waitpid can collect a child only once; later calls must answer from the stored status.
  if (status_) return status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail_errno(errno);
  // With WNOHANG, 0 means the child is still running, so nothing is stored.
  if (got == 0) return std::optional<int>();
  status_ = status;
  return status_;
}

Result<int> ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail_errno(errno);
  status_ = status;
  return status;
}

Status ChildProcess::kill() {
  // Once the child is reaped the system may give its pid to another process, which a signal would
  // then hit.
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail_errno(errno);
  return {};
}

}  // namespace trov_common::platform
