/*
 * Opens and checks the lock file, then takes a non-blocking flock on it and hands the descriptor
 * to a move-only owner. Owner and file type are checked before the mode is changed, so a foreign
 * file keeps its mode. A descriptor of -1 marks an owner that holds nothing.
 */
#include "src/updater/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvend_remote::updater {

using trov_common::Error;
using trov_common::Result;

UpdateLock& UpdateLock::operator=(UpdateLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UpdateLock> acquire_update_lock(const std::string& path, uid_t owner_uid) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return trov_common::fail_errno(errno);
  // From here on, an early return closes the descriptor.
  UpdateLock lock(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return trov_common::fail_errno(errno);
  if (st.st_uid != owner_uid || !S_ISREG(st.st_mode)) {
    return trov_common::fail("[root-update] update lock is not a root-owned regular file");
  }
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) return trov_common::fail_errno(errno);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return trov_common::fail("[root-update] another update is already running", err);
    }
    return trov_common::fail_errno(err);
  }
  return lock;
}

}  // namespace corvend_remote::updater
