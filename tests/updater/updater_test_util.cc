/*
 * Backs the updater tests' temporary folders and small files with direct system calls, so that
 * modes and links come out exactly as asked.
 */
#include "tests/updater/updater_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvend_remote::updater::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/updater-test-XXXXXX";
  // mkdtemp fills in the X characters in place, hence the writable array. On failure path_ stays
  // empty and the destructor does nothing.
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing from a destructor.
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, std::string_view text, mode_t mode) {
  ::unlink(path.c_str());
  // The umask trims this mode, so fchmod sets it again at the end.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace corvend_remote::updater::testing
