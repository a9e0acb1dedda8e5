#pragma once

// A file descriptor closed on every path out of the scope that owns it.

#include <unistd.h>

#include <cerrno>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::fs {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  // Closes now and reports the error; EINTR counts as closed, as Linux has released the descriptor.
  Status close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail_errno(errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace trov_common::fs
