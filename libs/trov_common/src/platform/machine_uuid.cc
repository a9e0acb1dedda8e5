/*
 * Tries a list of identity files in order and returns the first text left after trimming,
 * collecting a reason for each path that fails.
 */
#include "libs/trov_common/src/platform/machine_uuid.h"

#include "libs/trov_common/src/fs/read_file.h"

namespace trov_common::platform {
namespace {

// A fixed ASCII set does not depend on the locale and accepts negative char values, which
// std::isspace does not.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<std::string> read_first_id_file(const std::vector<std::string>& paths) {
  std::string reasons;
  for (const std::string& path : paths) {
    // Identity files are one short line; the bound keeps a strange file from growing memory.
    auto text = fs::read_small_file(path, 4096);
    if (text) {
      std::size_t begin = 0, end = text->size();
      while (begin < end && is_space((*text)[begin])) ++begin;
      while (end > begin && is_space((*text)[end - 1])) --end;
      // A file of white space alone leaves begin equal to end and counts as empty, so the next
      // path is tried.
      if (end > begin) return text->substr(begin, end - begin);
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += text ? path + ": empty" : text.error().message;
  }
  return fail("No machine UUID readable (" + reasons + ")");
}

}  // namespace trov_common::platform
