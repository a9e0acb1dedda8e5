/*
 * Checks which pid and uid peer_credentials reports for the far end of a Unix socket. The cases
 * are a socket pair within this process, a pipe that has no peer credentials, and a client forked
 * under another uid. In the last, a pipe keeps the client connected until the parent has asked.
 */
#include "src/platform/process/peer_credentials.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::platform {
namespace {

using testing::ScratchDir;

TEST(PeerCredentialsTest, ReadsThePeerOfAConnectedPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const PeerCredentials creds = peer_credentials(fds[0]);
  // This process made both ends, so it is its own peer.
  EXPECT_EQ(creds.pid, ::getpid());
  EXPECT_EQ(creds.uid, ::geteuid());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PeerCredentialsTest, NothingKnownForAnFdThatIsNoSocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const PeerCredentials creds = peer_credentials(fds[0]);
  // Both fields stay empty rather than holding a zero, which as a uid would mean root.
  EXPECT_FALSE(creds.pid.has_value());
  EXPECT_FALSE(creds.uid.has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

// A client running under another uid is seen with its own pid and that uid.
TEST(PeerCredentialsTest, ReadsAnotherUidsClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  constexpr uid_t kOther = 12345;
  ScratchDir dir;
  const std::string path = dir / "sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connecting to a Unix socket needs write permission on it, which the other uid would otherwise
  // lack.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Listening starts before the fork, so the child's connect cannot arrive too early.
  ASSERT_EQ(::listen(listener, 4), 0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after giving up root the child may no longer change it.
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0)
      ::_exit(2);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    char byte = 0;
    (void)::read(ready[0], &byte, 1);  // stay connected until the parent has looked
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const PeerCredentials creds = peer_credentials(accepted);
  EXPECT_EQ(creds.pid, child);
  EXPECT_EQ(creds.uid, kOther);
  // Only this byte lets the child go: it holds its own copy of the write end, so a close here
  // would not end its read.
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Statuses 2 and 3 would tell a failed change of ids from a failed connection.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(accepted);
  ::close(listener);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace corvend_remote::platform
