#include "libs/trov_common/src/platform/machine_uuid.h"

#include <cerrno>
#include <cstdio>

namespace trov_common::platform {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Result<std::string> read_small_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return tl::unexpected(Error::from_errno(path, errno));
  std::string text;
  char buf[256];
  std::size_t n;
  // Identity files are one short line; a bound keeps a strange file from growing memory.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 4096) text.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return fail(path + ": read error");
  return text;
}

}  // namespace

Result<std::string> read_first_id_file(const std::vector<std::string>& paths) {
  std::string reasons;
  for (const std::string& path : paths) {
    auto text = read_small_file(path);
    if (text) {
      std::size_t begin = 0, end = text->size();
      while (begin < end && is_space((*text)[begin])) ++begin;
      while (end > begin && is_space((*text)[end - 1])) --end;
      if (end > begin) return text->substr(begin, end - begin);
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += text ? path + ": empty" : text.error().message;
  }
  return fail("No machine UUID readable (" + reasons + ")");
}

}  // namespace trov_common::platform
