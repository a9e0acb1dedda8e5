/*
 * Checks acquire_update_lock on real files: what it creates, what it refuses to use as a lock and
 * how long the lock lasts. The tests pass the current uid as the required owner, so most of them
 * run without root even though the error text speaks of root. The returned lock owns an open
 * descriptor, and leaving its scope releases the lock but keeps the file. Contention is tried from
 * the same process and from a forked child, which holds the lock until the parent closes a pipe.
 */
#include "src/updater/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/updater/updater_test_util.h"

namespace corvend_remote::updater {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr char kNotRootOwned[] = "[root-update] update lock is not a root-owned regular file";
constexpr char kAlreadyRunning[] = "[root-update] another update is already running";

// Uses lstat, so a link is reported as a link. A missing path gives 0, which never equals a mode
// with S_IFREG in it.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(UpdateLockTest, CreatesAMissingLockOwnerOnlyAndHoldsItUntilDropped) {
  TempDir dir;
  const std::string path = dir.file("update.lock");
  // With an empty umask the 0600 checked below must come from the lock code itself. The old value
  // is restored before the first assertion that could leave the test.
  const mode_t old_umask = ::umask(0);
  {
    auto lock = acquire_update_lock(path, ::getuid());
    ::umask(old_umask);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(mode_of(path), S_IFREG | 0600);
    // Without close-on-exec, a program started while updating would inherit the descriptor and
    // could keep the lock alive.
    EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);

    // flock ties a lock to the open file, not to the process, so a second open conflicts even
    // here.
    auto second = acquire_update_lock(path, ::getuid());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), kAlreadyRunning);
  }
  auto again = acquire_update_lock(path, ::getuid());
  EXPECT_TRUE(again) << again.error().text();
  EXPECT_TRUE(testing::exists_no_follow(path)) << "the lock file stays for later cycles";
}

TEST(UpdateLockTest, TightensTheModeOfAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("update.lock");
  // write_file applies the mode with fchmod, so the file really starts as 0666 under any umask.
  write_file(path, "", 0666);
  auto lock = acquire_update_lock(path, ::getuid());
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(mode_of(path), S_IFREG | 0600);
}

struct RefusalCase {
  const char* label;
  // Puts something at the lock path; returns false to skip.
  std::function<bool(const TempDir&, const std::string&)> setup;
  std::string error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class UpdateLockRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UpdateLockRefusalTest, FailsWithTheExpectedError) {
  TempDir dir;
  const std::string path = dir.file("update.lock");
  if (!GetParam().setup(dir, path)) GTEST_SKIP() << "needs root to give a file to another user";
  auto lock = acquire_update_lock(path, ::getuid());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UpdateLockRefusalTest,
    ::testing::Values(RefusalCase{"SymbolicLink",
                                  [](const TempDir& d, const std::string& path) {
                                    write_file(d.file("target"), "keep", 0644);
                                    return ::symlink(d.file("target").c_str(), path.c_str()) == 0;
                                  },
                                  trov_common::Error::from_errno(ELOOP).text()},
                      RefusalCase{"DanglingSymbolicLink",
                                  [](const TempDir& d, const std::string& path) {
                                    // Creating through this link would make the absent target
                                    // appear, so the link must be refused and not followed.
                                    return ::symlink(d.file("absent").c_str(), path.c_str()) == 0;
                                  },
                                  trov_common::Error::from_errno(ELOOP).text()},
                      RefusalCase{"Fifo",
                                  [](const TempDir&, const std::string& path) {
                                    // The owner is right here, so the file type alone leads to
                                    // this message.
                                    return ::mkfifo(path.c_str(), 0600) == 0;
                                  },
                                  kNotRootOwned},
                      RefusalCase{"Directory",
                                  [](const TempDir&, const std::string& path) {
                                    // EISDIR is the error for opening a folder for writing, so
                                    // this refusal comes from the open call.
                                    return ::mkdir(path.c_str(), 0700) == 0;
                                  },
                                  trov_common::Error::from_errno(EISDIR).text()},
                      RefusalCase{"OtherOwner",
                                  [](const TempDir&, const std::string& path) {
                                    if (::geteuid() != 0) return false;
                                    write_file(path, "", 0600);
                                    return ::chown(path.c_str(), 65534, 65534) == 0;
                                  },
                                  kNotRootOwned}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(UpdateLockTest, LeavesTheTargetOfALinkUntouched) {
  TempDir dir;
  const std::string path = dir.file("update.lock");
  write_file(dir.file("target"), "keep", 0644);
  ASSERT_EQ(::symlink(dir.file("target").c_str(), path.c_str()), 0);
  EXPECT_FALSE(acquire_update_lock(path, ::getuid()));
  EXPECT_EQ(read_file(dir.file("target")), "keep");
  // The tightening to 0600 must not reach the target through the link.
  EXPECT_EQ(mode_of(dir.file("target")), S_IFREG | 0644);
}

TEST(UpdateLockTest, RefusesWhileAnotherProcessHoldsTheLock) {
  TempDir dir;
  const std::string path = dir.file("update.lock");
  int ready[2];
  int release[2];
  // The first pipe tells the parent that the child holds the lock; the second keeps the child
  // alive until the parent is done.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // Blocks until the parent closes its write end. The child had to close its own copy of that
    // end first, or the read would never see the end of the stream.
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = '0';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  auto held = acquire_update_lock(path, ::getuid());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), kAlreadyRunning);

  ::close(release[1]);
  int status = 0;
  // The kernel drops the lock when the child exits, so waiting for that makes the next attempt
  // free of a race.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  auto free_again = acquire_update_lock(path, ::getuid());
  EXPECT_TRUE(free_again) << free_again.error().text();
}

}  // namespace
}  // namespace corvend_remote::updater
