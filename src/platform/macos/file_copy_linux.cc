// Stands in for clonefile/copyfile: copy_file_range (plain reads and writes where the two file
// systems cannot share it), then fchown, fchmod and futimens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libs/trov_common/src/fs/unique_fd.h"
#include "src/platform/macos/file_copy.h"

namespace corvend_remote::platform::macos {

namespace {

using Fd = trov_common::fs::UniqueFd;

trov_common::Status copy_by_reads(int in, int out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return trov_common::fail_errno(errno);
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return trov_common::fail_errno(errno);
      done += w;
    }
  }
}

// Whether copy_file_range refused the pair of files as such, rather than failed on the data.
bool refused_the_pair(int error) {
  return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

}  // namespace

trov_common::Status copy_file_with_metadata(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return trov_common::fail_errno(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return trov_common::fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return trov_common::fail_errno(EINVAL);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return trov_common::fail_errno(errno);
  bool copied_any = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !copied_any && refused_the_pair(errno)) {
      if (auto copied = copy_by_reads(in.get(), out.get()); !copied) return copied;
      break;
    }
    if (n < 0) return trov_common::fail_errno(errno);
    if (n == 0) break;
    copied_any = true;
  }
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) return trov_common::fail_errno(errno);
  // After the owner, since a change of owner may clear the setuid bits.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return trov_common::fail_errno(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return trov_common::fail_errno(errno);
  return {};
}

}  // namespace corvend_remote::platform::macos
