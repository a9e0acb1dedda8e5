/*
 * Gives each test a fresh mkdtemp folder and small helpers to write, read and inspect files by
 * path.
 */
#pragma once

// A private temporary folder for socket-folder tests, removed afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace corvend_remote::ipc::ipc_fs::testing {

// The chmod sets the exact mode: creation alone is subject to the umask, and an existing file
// would keep its old mode.
inline void write(const std::string& p, std::string_view bytes, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

inline std::optional<std::string> read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline struct stat lstat_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// lstat does not follow links, so a dangling link counts as existing.
inline bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place and so needs a writable array.
    char tmpl[] = "/tmp/h10-ipcfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  std::string root_;
};

}  // namespace corvend_remote::ipc::ipc_fs::testing
