// readlink of /proc/self/exe stands in for the system's own-executable query.
#include "libs/trov_common/src/platform/executable_path.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "libs/trov_common/src/base/utf8.h"

namespace trov_common::platform {

Result<std::string> current_executable_path() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return fail_errno(n < 0 ? errno : ENOENT);
  return utf8_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace trov_common::platform
