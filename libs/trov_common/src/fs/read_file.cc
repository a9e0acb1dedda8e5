/*
 * Reads the file in chunks of up to 4096 bytes until read reports the end, so the limit is judged
 * by bytes received.
 */
#include "libs/trov_common/src/fs/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace trov_common::fs {

Result<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Error::from_errno(path, errno));
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's code is saved first.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(Error::from_errno(path, err));
    }
    if (n == 0) break;
    // Checked before the append: exactly max_bytes passes, one more fails.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return fail(path + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace trov_common::fs
