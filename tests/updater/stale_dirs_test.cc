/*
 * Runs remove_stale_update_dirs on temporary folders with an invented current time and a chosen
 * owner uid. Each table row describes one entry by name, kind, mode, owner and age, and says
 * whether it should be gone afterwards. The entry is built first and its modification time set
 * last, because adding contents to a folder changes that time. A second folder outside the cleaned
 * one shows whether links are followed. Captured log messages show that skipping and removing are
 * silent while a failed removal is reported.
 */
#include "src/updater/stale_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/updater/updater_test_util.h"

namespace corvend_remote::updater {
namespace {

using std::chrono::seconds;
using testing::exists_no_follow;
using testing::TempDir;
using testing::write_file;

using Clock = std::chrono::system_clock;
// Modification time given to every entry; "now" is this plus the case's age.
constexpr std::time_t kMtime = 1'700'000'000;

// Moves "now" instead of the files: an age of 1800 s gives 1'700'001'800, and a negative age puts
// the modification time in the future.
Clock::time_point at_age(seconds age) { return Clock::from_time_t(kMtime) + age; }

void set_mtime(const std::string& path) {
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  // With AT_SYMLINK_NOFOLLOW a link gets the time itself, which lets the link case look stale in
  // its own right.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A folder with a file, a subfolder and a link pointing out of it.
void make_stale_tree(const std::string& path, mode_t mode, const std::string& outside) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  write_file(path + "/image.dmg", "data");
  ASSERT_EQ(::mkdir((path + "/mnt").c_str(), 0700), 0);
  // A read-only file must not stop the removal, since deleting depends on the rights of the folder
  // holding it.
  write_file(path + "/mnt/inner", "data", 0400);
  ASSERT_EQ(::symlink(outside.c_str(), (path + "/mnt/out").c_str()), 0);
  // The final mode is set last so that it cannot hinder filling the folder, and by chmod because
  // the umask would trim a mode given to mkdir.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

enum class Kind { kDir, kFile, kLinkToStaleDir };

struct StaleCase {
  const char* label;
  std::string name;
  Kind kind;
  mode_t mode;
  bool other_owner;
  seconds age;
  bool removed;
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.label; }

class StaleDirsTest : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleDirsTest, RemovesOnlyOldPrivateFolders) {
  const StaleCase& c = GetParam();
  if (c.other_owner && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir tmp;
  TempDir outside;
  write_file(outside.file("keep"), "keep");
  const std::string path = tmp.file(c.name);
  switch (c.kind) {
    case Kind::kDir:
      make_stale_tree(path, c.mode, outside.path());
      break;
    case Kind::kFile:
      write_file(path, "data", c.mode);
      break;
    case Kind::kLinkToStaleDir:
      // The target is a stale folder that would qualify on its own, so the entry being a link is
      // the only reason to leave it.
      make_stale_tree(outside.file("real"), c.mode, outside.path());
      set_mtime(outside.file("real"));
      ASSERT_EQ(::symlink(outside.file("real").c_str(), path.c_str()), 0);
      break;
  }
  if (c.other_owner) {
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  }
  // Has to follow all building steps, for the link as well as for folders and files.
  set_mtime(path);

  trov_common::log::CaptureForTesting log;
  remove_stale_update_dirs(tmp.path(), at_age(c.age), ::geteuid());

  EXPECT_EQ(!exists_no_follow(path), c.removed);
  EXPECT_TRUE(exists_no_follow(outside.file("keep")));
  if (c.kind == Kind::kLinkToStaleDir) {
    // Looks inside the target, as emptying it through the link could leave the folder itself in
    // place.
    EXPECT_TRUE(exists_no_follow(outside.file("real/mnt")));
  }
  EXPECT_TRUE(log.messages().empty());
}

const std::string kDownload = ".corvend-remote-download-";
const std::string kInstaller = ".corvend-remote-update-root-";

// Each refused row differs from an accepted one in a single property. The age limit is inclusive:
// 1800 s is removed, 1799 s stays. Mode 01700 has the right permission bits but still fails, so
// the comparison includes the sticky bit. ".corvend-remote-updater-a" shares its start with the
// installer prefix and parts from it only at the "r".
INSTANTIATE_TEST_SUITE_P(
    Entries, StaleDirsTest,
    ::testing::Values(
        StaleCase{"DownloadFolder", kDownload + "a1B2c3", Kind::kDir, 0700, false, seconds(1800),
                  true},
        StaleCase{"InstallerFolder", kInstaller + "x", Kind::kDir, 0700, false, seconds(1800),
                  true},
        StaleCase{"BarePrefix", kDownload, Kind::kDir, 0700, false, seconds(90000), true},
        StaleCase{"InvalidUtf8Name", kDownload + "\xff", Kind::kDir, 0700, false, seconds(1800),
                  true},
        StaleCase{"JustTooYoung", kDownload + "a", Kind::kDir, 0700, false, seconds(1799), false},
        StaleCase{"FromTheFuture", kDownload + "a", Kind::kDir, 0700, false, seconds(-5000), false},
        StaleCase{"OpenMode", kDownload + "a", Kind::kDir, 0755, false, seconds(1800), false},
        StaleCase{"StickyBit", kDownload + "a", Kind::kDir, 01700, false, seconds(1800), false},
        StaleCase{"OtherOwner", kDownload + "a", Kind::kDir, 0700, true, seconds(1800), false},
        StaleCase{"RegularFile", kDownload + "a", Kind::kFile, 0700, false, seconds(1800), false},
        StaleCase{"LinkToAStaleFolder", kDownload + "a", Kind::kLinkToStaleDir, 0700, false,
                  seconds(1800), false},
        StaleCase{"NoLeadingDot", "corvend-remote-download-a", Kind::kDir, 0700, false,
                  seconds(1800), false},
        StaleCase{"OtherPrefix", ".corvend-remote-updater-a", Kind::kDir, 0700, false,
                  seconds(1800), false}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(StaleDirsCleanupTest, MissingFolderIsSkippedSilently) {
  trov_common::log::CaptureForTesting log;
  remove_stale_update_dirs("/nonexistent-updater-test-folder", Clock::now(), ::geteuid());
  EXPECT_TRUE(log.messages().empty());
}

// Run as an unprivileged owner so a root-owned folder inside a stale one cannot be emptied.
TEST(StaleDirsCleanupTest, LogsAFailedRemovalAndGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  constexpr uid_t kOwner = 65534;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string stuck = tmp.file(kDownload + "stuck");
  const std::string fine = tmp.file(kInstaller + "fine");
  ASSERT_EQ(::mkdir(stuck.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((stuck + "/locked").c_str(), 0700), 0);
  // The file keeps "locked" from being empty. An empty folder could be removed by the owner of its
  // parent, whoever owns it, and the removal would not fail.
  write_file(stuck + "/locked/file", "x");
  ASSERT_EQ(::mkdir(fine.c_str(), 0700), 0);
  // Only the two outer folders change owner; "locked" stays with root and mode 0700, so the
  // unprivileged child cannot enter it.
  for (const std::string& p : {stuck, fine}) {
    ASSERT_EQ(::chown(p.c_str(), kOwner, kOwner), 0);
    set_mtime(p);
  }
  // Deleting an entry needs write access to its parent, so without this "fine" could not be
  // removed either.
  ASSERT_EQ(::chown(tmp.path().c_str(), kOwner, kOwner), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(kOwner, kOwner, kOwner) != 0 || ::setresuid(kOwner, kOwner, kOwner) != 0) {
      ::_exit(10);
    }
    // The capture lives in the child, where the messages are logged; the parent learns the outcome
    // only through the exit status.
    trov_common::log::CaptureForTesting log;
    remove_stale_update_dirs(tmp.path(), at_age(seconds(1800)), kOwner);
    const std::string expected = "[root-update] Failed to remove stale temp dir " + stuck + ": " +
                                 trov_common::Error::from_errno(EACCES).text();
    const auto entries = log.entries();
    // Exactly one entry means the successful removal of "fine" added nothing to the log.
    const bool logged = entries.size() == 1 && entries[0].message == expected &&
                        entries[0].level == trov_common::log::Level::Warn &&
                        entries[0].target == "corvend_remote::updater";
    ::_exit(logged ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not switch users; 11: wrong log";
  // The parent is still root and can look inside "locked".
  EXPECT_TRUE(exists_no_follow(stuck + "/locked/file"));
  EXPECT_FALSE(exists_no_follow(fine));
}

}  // namespace
}  // namespace corvend_remote::updater
