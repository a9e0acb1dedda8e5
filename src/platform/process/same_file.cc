/*
 * Compares two paths as text first and asks the filesystem only when the text differs, so equal
 * spellings match even if no such file exists.
 */
#include "src/platform/process/same_file.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace corvend_remote::platform {
namespace {

// Components in the way paths compare: the root, a leading "." of a relative path, then the
// non-empty names other than ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) {
    out.push_back("/");
  } else if (path == "." || path.starts_with("./")) {
    out.push_back(".");
  }
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    // ".." is kept, since dropping the name before it could be wrong behind a symbolic link;
    // "/a//b/./c/" gives "/", "a", "b", "c".
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool stat_path(std::string_view path, struct stat& st) {
  const std::string copy(path);
  // stat would stop at an embedded NUL and examine a different, shorter path.
  if (copy.find('\0') != std::string::npos) return false;
  return ::stat(copy.c_str(), &st) == 0;
}

}  // namespace

bool is_same_file(std::string_view a, std::string_view b) {
  if (components(a) == components(b)) return true;
  struct stat sa {};
  struct stat sb {};
  if (!stat_path(a, sa) || !stat_path(b, sb)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace corvend_remote::platform
