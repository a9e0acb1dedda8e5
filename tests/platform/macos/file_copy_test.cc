/*
 * Checks that copy_file_with_metadata carries bytes, permission bits and modification time from
 * one file system to another, and that it refuses a symbolic link as its source. ShmDir and
 * ScratchDir supply the two places, and their destructors remove what a test leaves there. The
 * comparison goes by stat and by reading the target back, so it does not depend on how the copy
 * was made.
 */
#include "src/platform/macos/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::platform::macos {
namespace {

using platform::testing::ScratchDir;

// A folder on /dev/shm, a file system of its own, removed when it goes.
class ShmDir {
 public:
  ShmDir() {
    char tmpl[] = "/dev/shm/file-copy-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~ShmDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool same_file_system(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Across file systems copy_file_range may refuse the pair (EXDEV); the data still goes.
TEST(FileCopyTest, CopiesDataModeAndTimesAcrossFileSystems) {
  ShmDir shm;
  ScratchDir scratch;
  ASSERT_TRUE(shm.ok());
  // When both folders share a device, the copy would not cross a boundary, so the test has nothing
  // to prove.
  if (same_file_system(shm / "", scratch.path())) GTEST_SKIP() << "/dev/shm is not apart here";
  std::string bytes;
  // A period of 23 shares no factor with a power-of-two block size, so a block lost or moved by
  // such a size changes the bytes.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>('a' + i % 23);
  const std::string from = shm / "daemon.plist";
  std::ofstream(from, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  // Access time first, then modification time. The 500 nanoseconds show up a copy that keeps whole
  // seconds only. They are set after the write, which would itself move the modification time.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  // The second pair reads what the first one wrote, so the order matters and both directions are
  // tried.
  for (const auto& [source, target] :
       {std::pair{from, scratch / "copy"}, std::pair{scratch / "copy", shm / "back"}}) {
    auto copied = copy_file_with_metadata(source, target);
    ASSERT_TRUE(copied) << source << " -> " << target << ": " << copied.error().message;
    EXPECT_EQ(read(target), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  }
}

TEST(FileCopyTest, ALinkIsNotFollowed) {
  ScratchDir scratch;
  std::ofstream(scratch / "real") << "x";
  ASSERT_EQ(::symlink((scratch / "real").c_str(), (scratch / "link").c_str()), 0);
  EXPECT_FALSE(copy_file_with_metadata(scratch / "link", scratch / "copy"));
}

}  // namespace
}  // namespace corvend_remote::platform::macos
