#pragma once

// The machine-wide update lock: an exclusive advisory lock on a root-owned regular file, held
// for one scheduler cycle. Used on the update scheduler's thread.

#include <sys/types.h>

#include <string>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::updater {

inline constexpr char kUpdateLockPath[] = "/var/run/corvend-remote-update.lock";

// Holds the lock until destroyed (closing the descriptor releases it).
class UpdateLock {
 public:
  explicit UpdateLock(int fd) noexcept : fd_(fd) {}
  UpdateLock(UpdateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UpdateLock& operator=(UpdateLock&& other) noexcept;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Opens (creating, never through a symbolic link) the lock file, requires it to be a regular
// file owned by `owner_uid` (0 in production), makes it 0600 and locks it without waiting.
trov_common::Result<UpdateLock> acquire_update_lock(const std::string& path = kUpdateLockPath,
                                                    uid_t owner_uid = 0);

}  // namespace corvend_remote::updater
