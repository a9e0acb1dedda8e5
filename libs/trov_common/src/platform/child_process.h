#pragma once

// A started child process: non-blocking and blocking waits and SIGKILL. The owner reaps it;
// one thread at a time uses a ChildProcess.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::platform {

class ChildProcess {
 public:
  // Starts `program` (a path, never searched) with `args` after argv[0], inheriting the
  // standard streams and the environment. The error carries the OS error.
  static Result<ChildProcess> spawn(const std::string& program,
                                    const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
  }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() = default;

  pid_t pid() const noexcept { return pid_; }
  // The wait status once the child has ended, none while it runs.
  Result<std::optional<int>> try_wait();
  // Waits without limit for the child's wait status.
  Result<int> wait();
  // Sends SIGKILL (nothing once the child was reaped).
  Status kill();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace trov_common::platform
