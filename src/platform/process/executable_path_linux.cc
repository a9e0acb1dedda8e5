// readlink of /proc/<pid>/exe stands in for proc_pidpath.
#include "src/platform/process/executable_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "libs/trov_common/src/base/utf8.h"

namespace corvend_remote::platform {
namespace {

using trov_common::Error;
using trov_common::Result;

constexpr std::size_t kPathBufferSize = 4096;

// The link's target bytes as text, at most kPathBufferSize bytes.
Result<std::string> read_exe_link(const std::string& link) {
  std::array<char, kPathBufferSize> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0) return trov_common::fail_errno(n < 0 ? errno : ENOENT);
  return trov_common::utf8_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

Result<std::string> canonical_path(std::string_view path) {
  const std::string copy(path);
  if (copy.find('\0') != std::string::npos) return trov_common::fail_errno(EINVAL);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(copy.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return trov_common::fail_errno(errno);
  return trov_common::utf8_lossy(resolved.get());
}

Result<std::string> peer_executable_path(pid_t pid) {
  const std::string link = fmt::format("/proc/{}/exe", pid);
  Result<std::string> path = pid > 0 ? read_exe_link(link) : trov_common::fail_errno(ESRCH);
  if (!path)
    return trov_common::fail(fmt::format("Failed to query peer process path from pid {}", pid));
  Result<std::string> canonical = canonical_path(*path);
  if (!canonical) {
    return trov_common::fail(fmt::format("Failed to canonicalize peer executable path '{}': {}",
                                         *path, canonical.error().text()),
                             canonical.error().os_code);
  }
  // The link text of a deleted or replaced image can still resolve to some file (one named
  // "... (deleted)" or a new file at the old path); only the image itself counts.
  struct stat image {};
  struct stat named {};
  if (::stat(link.c_str(), &image) != 0 || ::stat(canonical->c_str(), &named) != 0 ||
      image.st_dev != named.st_dev || image.st_ino != named.st_ino) {
    return trov_common::fail(fmt::format("Failed to canonicalize peer executable path '{}': {}",
                                         *path, "the path no longer names the running executable"));
  }
  return canonical;
}

}  // namespace corvend_remote::platform
