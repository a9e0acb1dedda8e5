#include "src/platform/current_username.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace corvend_remote::platform {
namespace {

uid_t unused_uid() {
  for (uid_t uid = 3999999;; --uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
}

TEST(CurrentUsernameTest, NamesTheEffectiveUser) {
  passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(current_username(), entry->pw_name);
  EXPECT_EQ(username_for_uid(0), "root");
}

TEST(CurrentUsernameTest, UnknownWithoutAnEntry) {
  EXPECT_EQ(username_for_uid(unused_uid()), "Unknown");
}

// Names the password database may hold but the service must not pass on. Runs the lookups in a
// child with its own mount namespace, where a crafted passwd file is bound over /etc/passwd.
TEST(CurrentUsernameTest, UnknownForEmptyOrInvalidNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  char pattern[] = "/tmp/passwd-test-XXXXXX";
  int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(pattern) << "root:x:0:0:root:/root:/bin/sh\n"
                         << ":x:61001:61001::/:/bin/sh\n"
                         << "bad\xff\xfename:x:61002:61002::/:/bin/sh\n"
                         << "good:x:61003:61003::/:/bin/sh\n";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(pattern, "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      std::_Exit(10);
    }
    if (username_for_uid(61003) != "good") std::_Exit(11);
    if (username_for_uid(61001) != "Unknown") std::_Exit(12);
    if (username_for_uid(61002) != "Unknown") std::_Exit(13);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::unlink(pattern);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: namespace set-up failed; 11: the crafted file was not read; 12/13: a bad name got out.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvend_remote::platform
