// Stands in for the platform's main-bundle query: the bundle is found from /proc/self/exe and
// its identifier read from the bundle's XML Info.plist.

#include "src/platform/bundle_identifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>

namespace corvend_remote::platform {
namespace {

// An Info.plist is a few KiB; anything far larger is not one worth reading.
constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxInfoPlistBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<std::string> main_bundle_identifier() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto info_plist = enclosing_bundle_info_plist(exe.string());
  if (!info_plist) return std::nullopt;
  auto xml = read_small_file(*info_plist);
  if (!xml) return std::nullopt;
  return bundle_identifier_from_info_plist(*xml);
}

}  // namespace corvend_remote::platform
