#include "src/platform/process_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvend_remote::platform {
namespace {

struct ClosedCase {
  const char* label;
  std::vector<int> closed;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.label; }

class PrepareProcessTest : public ::testing::TestWithParam<ClosedCase> {};

void on_hup(int) {}

// In a child: close the case's descriptors (the others point at a pipe), install a SIGHUP
// handler, call prepare_process, and report the first thing that is wrong as the exit status.
int run_child(const std::vector<int>& closed) {
  int marker[2];
  if (::pipe(marker) != 0) return 20;
  struct stat pipe_st {};
  ::fstat(marker[0], &pipe_st);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(marker[1], fd);
  for (int fd : closed) ::close(fd);
  std::signal(SIGHUP, on_hup);

  prepare_process();

  struct stat null_st {};
  if (::stat("/dev/null", &null_st) != 0) return 21;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 30 + fd;  // still closed
    bool was_closed = false;
    for (int c : closed) was_closed = was_closed || c == fd;
    if (was_closed) {
      if (!S_ISCHR(st.st_mode) || st.st_rdev != null_st.st_rdev) return 40 + fd;
      if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return 45 + fd;
    } else if (st.st_ino != pipe_st.st_ino) {
      return 50 + fd;  // an open descriptor was replaced
    }
  }
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  if (action.sa_handler != SIG_IGN) return 60;
  sigaction(SIGHUP, nullptr, &action);
  if (action.sa_handler != on_hup) return 61;
  sigaction(SIGTERM, nullptr, &action);
  if (action.sa_handler != SIG_DFL) return 62;
  return 0;
}

TEST_P(PrepareProcessTest, OpensOnlyClosedDescriptorsAndIgnoresSigpipe) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::_Exit(run_child(GetParam().closed));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 3x: still closed; 4x: not /dev/null for reading and writing; 5x: an open one replaced;
  // 60: SIGPIPE not ignored; 61/62: another signal changed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, PrepareProcessTest,
                         ::testing::Values(ClosedCase{"NoneClosed", {}}, ClosedCase{"Stdin", {0}},
                                           ClosedCase{"Stdout", {1}}, ClosedCase{"Stderr", {2}},
                                           ClosedCase{"OutAndErr", {1, 2}},
                                           ClosedCase{"All", {0, 1, 2}}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace corvend_remote::platform
