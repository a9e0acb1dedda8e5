// Stands in for the macOS file identity: Linux's dev_t is already unsigned 64-bit, so both
// numbers print as unsigned decimals; realpath(3) gives the canonical path.

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "src/global_chat/attachments/file_state.h"

namespace corvend_remote::global_chat::attachments {

std::string file_identity(const struct stat& metadata) {
  return fmt::format("{}:{}", static_cast<std::uint64_t>(metadata.st_dev),
                     static_cast<std::uint64_t>(metadata.st_ino));
}

tl::expected<std::string, int> canonical_path(const std::string& path) {
  // A path holding NUL cannot name a file; realpath would resolve a shorter one.
  if (path.find('\0') != std::string::npos) return tl::unexpected(EINVAL);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return tl::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace corvend_remote::global_chat::attachments
