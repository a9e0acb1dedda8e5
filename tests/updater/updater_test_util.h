#pragma once

// Temporary folders and small files for the updater tests.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace corvend_remote::updater::testing {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Writes `text` to `path` with `mode`, replacing what was there.
void write_file(const std::string& path, std::string_view text, mode_t mode = 0644);
// The contents of `path`; empty when it cannot be read.
std::string read_file(const std::string& path);
// Whether anything (a dangling link included) exists at `path`.
bool exists_no_follow(const std::string& path);

}  // namespace corvend_remote::updater::testing
