#include "src/platform/process/program.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::platform {
namespace {

using testing::ScratchDir;

std::string write_script(const ScratchDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// Sets PATH for the scope of one test.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (had_) {
      ::setenv("PATH", saved_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(RunProgramTest, PassesEachArgumentVerbatimWithoutAShell) {
  ScratchDir dir;
  const std::string tool =
      write_script(dir, "args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\nexit 3\n");
  const std::string marker = dir / "pwned";
  auto run = run_program(tool, {"a b", "", "x;touch " + marker, "$(touch " + marker + ")"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->standard_output,
            "[a b]\n[]\n[x;touch " + marker + "]\n[$(touch " + marker + ")]\n");
  ASSERT_TRUE(WIFEXITED(run->wait_status));
  EXPECT_EQ(WEXITSTATUS(run->wait_status), 3);
  EXPECT_FALSE(run->exited_zero());
  struct stat st {};
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST(RunProgramTest, ExitedZeroOnlyForANormalZeroExit) {
  ScratchDir dir;
  const struct {
    const char* body;
    bool zero;
  } cases[] = {{"exit 0\n", true}, {"exit 1\n", false}, {"kill -TERM $$\n", false}};
  for (const auto& c : cases) {
    auto run = run_program(write_script(dir, "status", c.body), {});
    ASSERT_TRUE(run) << c.body;
    EXPECT_EQ(run->exited_zero(), c.zero) << c.body;
  }
}

TEST(RunProgramTest, StandardInputAndErrorAreDevNull) {
  // Our own standard input may already be /dev/null; make it a pipe so a child that inherited
  // it would show.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ::dup2(fds[0], 0);
  auto run = run_program("/bin/readlink", {"/proc/self/fd/0", "/proc/self/fd/2"});
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->standard_output, "/dev/null\n/dev/null\n");
  EXPECT_TRUE(run->exited_zero());
}

TEST(RunProgramTest, OnlyStandardOutputHoldsTheOutputPipe) {
  // A leaked pipe end would keep the collection open and show up here as a second descriptor.
  ScratchDir dir;
  const std::string tool =
      write_script(dir, "fds",
                   "one=$(readlink /proc/$$/fd/1)\n"
                   "for f in /proc/$$/fd/*; do\n"
                   "  [ \"$(readlink \"$f\")\" = \"$one\" ] && echo \"${f##*/}\"\n"
                   "done\nexit 0\n");
  auto run = run_program(tool, {});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->standard_output, "1\n");
}

TEST(RunProgramTest, ChildGetsDefaultSigpipeAndAnEmptySignalMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto run = run_program("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(run) << run.error().message;

  std::istringstream lines(run->standard_output);
  std::string name;
  std::string hex;
  int seen = 0;
  while (lines >> name >> hex) {
    const std::uint64_t bits = std::stoull(hex, nullptr, 16);
    if (name == "SigBlk:") {
      EXPECT_EQ(bits, 0u);
      ++seen;
    } else if (name == "SigIgn:") {
      EXPECT_EQ(bits & (std::uint64_t{1} << (SIGPIPE - 1)), 0u);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2) << run->standard_output;
}

TEST(RunProgramTest, FailsWhenTheProgramCannotBeStarted) {
  EXPECT_FALSE(run_program("/nonexistent-folder/tool", {}));
  ScratchDir dir;
  const std::string not_executable = dir / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  EXPECT_FALSE(run_program(not_executable, {}));
}

TEST(RunProgramTest, SearchesPathOnlyWhenAsked) {
  ScratchDir dir;
  write_script(dir, "program-test-tool", "printf '%s|' \"$0\" \"$@\"\n");
  PathOverride path("/nonexistent-folder:" + dir.path());

  auto found = run_program("program-test-tool", {"x"}, ProgramLookup::kSearchPath);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->standard_output, dir / "program-test-tool" + "|x|");
  EXPECT_TRUE(found->exited_zero());

  EXPECT_FALSE(run_program("program-test-tool", {"x"}));
  EXPECT_FALSE(run_program("program-test-tool", {"x"}, ProgramLookup::kExactPath));
  EXPECT_FALSE(run_program("absent-program-test-tool", {}, ProgramLookup::kSearchPath));
}

}  // namespace
}  // namespace corvend_remote::platform
