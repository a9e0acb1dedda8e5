#include "libs/trov_common/src/platform/host_name.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "libs/trov_common/src/base/utf8.h"

namespace trov_common::platform {

Result<std::string> host_name() {
  std::array<char, 1024> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
    return tl::unexpected(Error::from_errno(errno));
  }
  std::string name(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
  // An empty name would give the device an empty id; callers fall back as for a failure.
  if (name.empty()) return fail("host name is empty");
  if (!is_valid_utf8(name)) return fail("host name is not valid UTF-8");
  return name;
}

}  // namespace trov_common::platform
