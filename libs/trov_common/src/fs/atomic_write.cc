#include "libs/trov_common/src/fs/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::fs {
namespace {

// A rename is atomic for readers, but without syncing the data first a power loss can leave
// the new name pointing at an empty file; the folder sync makes the rename itself durable.
// This is the one place that knows this; everything that replaces a file calls it.

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the file itself is already in place
  ::close(fd);
}

}  // namespace

std::string AtomicWriteError::message() const { return Error::from_errno(os_code).message; }

tl::expected<void, AtomicWriteError> write_file_atomically(const std::string& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options) {
  const std::string folder = parent_of(target);
  std::string temp;
  int fd = -1;
  for (unsigned attempt = 1;; ++attempt) {
    std::string name = options.temp_name(attempt);
    temp = name.find('/') == std::string::npos ? folder + "/" + name : name;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    int err = errno;
    if (err == EEXIST && options.retry_on_clash && attempt < 100000) continue;
    if (err == EEXIST && !options.retry_on_clash) ::unlink(temp.c_str());
    return tl::unexpected(AtomicWriteError{AtomicWriteStage::CreateTemp, err});
  }

  auto fail = [&](AtomicWriteStage stage) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return tl::unexpected(AtomicWriteError{stage, err});
  };

  if (::fchmod(fd, options.mode) != 0) return fail(AtomicWriteStage::SetMode);
  if (!write_all(fd, bytes)) return fail(AtomicWriteStage::Write);
  if (::fsync(fd) != 0) return fail(AtomicWriteStage::Sync);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(AtomicWriteStage::Rename);
  ::close(fd);
  sync_folder(folder);
  return {};
}

std::function<std::string(unsigned)> pid_suffix_temp_name(const std::string& target) {
  std::string name = target + ".tmp." + std::to_string(::getpid());
  return [name](unsigned) { return name; };
}

}  // namespace trov_common::fs
