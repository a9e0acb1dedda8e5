/*
 * Checks that console_owner_uid reports the owner of /dev/console and gives no value when that
 * path is gone. The second test swaps the console inside a forked child with its own mounts, and
 * the child's exit status tells the parent what happened.
 */
#include "src/platform/process/console_owner.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::platform {
namespace {

using testing::run_in_child;

TEST(ConsoleOwnerTest, ReportsTheOwnerOfTheConsole) {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) GTEST_SKIP() << "no /dev/console here";
  EXPECT_EQ(console_owner_uid(), st.st_uid);
}

// In a private mount namespace, so the machine's console is never touched.
TEST(ConsoleOwnerTest, FollowsWhatIsMountedAtTheConsoleAndFailsWithoutIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) GTEST_SKIP() << "no /dev/console here";
  testing::ScratchDir dir;
  const std::string stand_in = dir / "console";
  const int fd = ::open(stand_in.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chown(stand_in.c_str(), 501, 20), 0);

  // Statuses from 10 up mean the setup failed; 1 and 2 mean a wrong answer.
  const int status = run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    // Without this, mounts made below could spread back to the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (::mount(stand_in.c_str(), "/dev/console", nullptr, MS_BIND, nullptr) != 0) return 12;
    if (console_owner_uid() != std::optional<uid_t>(501)) return 1;
    // An empty file system over /dev hides the console bound there a moment ago.
    if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) return 13;
    if (console_owner_uid().has_value()) return 2;
    return 0;
  });
  if (status >= 10)
    GTEST_SKIP() << "cannot build a private mount namespace here (" << status << ")";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace corvend_remote::platform
