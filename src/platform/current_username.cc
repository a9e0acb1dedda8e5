#include "src/platform/current_username.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "libs/trov_common/src/base/utf8.h"

namespace corvend_remote::platform {
namespace {

constexpr std::size_t kLookupBufferBytes = 16 * 1024;
constexpr char kUnknown[] = "Unknown";

}  // namespace

std::string current_username() { return username_for_uid(::geteuid()); }

std::string username_for_uid(uid_t uid) {
  std::vector<char> buffer(kLookupBufferBytes);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return kUnknown;
  }
  // The name ends at its first NUL, so no trailing NULs can reach the result.
  std::string name(found->pw_name, ::strnlen(found->pw_name, buffer.size()));
  if (name.empty() || !trov_common::is_valid_utf8(name)) return kUnknown;
  return name;
}

}  // namespace corvend_remote::platform
