/*
 * Reads the console's owner through stat, which reports failure as an empty result.
 */
#include "src/platform/process/console_owner.h"

#include <sys/stat.h>

namespace corvend_remote::platform {

std::optional<uid_t> console_owner_uid() {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace corvend_remote::platform
