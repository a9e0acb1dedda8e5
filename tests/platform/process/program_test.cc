/*
 * Checks how programs are run and how their wait statuses are put into words. The run_program
 * tests start small shell scripts or system tools that report on their own arguments, descriptors
 * and signal state, and compare what comes back. The spawn_detached tests let the child write its
 * report to a file, since its streams lead nowhere. Several tests change the state of the test
 * process itself and put it back before the first assertion on the result.
 */
#include "src/platform/process/program.h"

#include <fcntl.h>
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

// The stream is a temporary and closes at the end of its statement. It must be closed before the
// script runs, because Linux refuses to execute a file that is open for writing.
std::string write_script(const ScratchDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// Sets PATH for the scope of one test.
class PathOverride {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. had_
  // tells an unset PATH from an empty one, so the destructor can restore either.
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
  // A copy would restore PATH a second time, perhaps in the middle of another test.
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(RunProgramTest, PassesEachArgumentVerbatimWithoutAShell) {
  ScratchDir dir;
  // The script puts brackets around each argument, so an empty one shows as [] and a split one as
  // two pairs.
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
  // The marker would exist if a shell had interpreted either of the last two arguments.
  struct stat st {};
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST(RunProgramTest, ExitedZeroOnlyForANormalZeroExit) {
  ScratchDir dir;
  const struct {
    const char* body;
    // The third script dies by a signal. Its wait status is 15, whose exit code byte is 0, so
    // looking at that byte alone would wrongly call it a success.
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
  // The real standard input is kept aside and put back before the result is checked, so a failure
  // does not leave later tests reading from a closed pipe.
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ::dup2(fds[0], 0);
  // The program started is readlink itself, so /proc/self shows the descriptors it was launched
  // with. Descriptor 1 is left out, as it carries the output.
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
  // The script reads where its descriptor 1 points, then prints the number of each descriptor that
  // points to the same place. Only "1" may appear.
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
  // Ignored signals and the signal mask survive an exec, so both are set in the parent to show
  // that run_program resets them for the child.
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

  // grep prints the two lines of its own status file, which describe the state it was started in.
  auto run = run_program("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(run) << run.error().message;

  std::istringstream lines(run->standard_output);
  std::string name;
  std::string hex;
  int seen = 0;
  // Each line is a label and a hexadecimal mask with white space between them, so two reads take
  // one line.
  while (lines >> name >> hex) {
    const std::uint64_t bits = std::stoull(hex, nullptr, 16);
    if (name == "SigBlk:") {
      EXPECT_EQ(bits, 0u);
      ++seen;
    } else if (name == "SigIgn:") {
      // Signal n is bit n-1 of the mask. SIGPIPE is 13 on Linux, so the bit tested is 12, or
      // 0x1000.
      EXPECT_EQ(bits & (std::uint64_t{1} << (SIGPIPE - 1)), 0u);
      ++seen;
    }
  }
  // Without this count, empty or unexpected output would pass with nothing checked.
  EXPECT_EQ(seen, 2) << run->standard_output;
}

TEST(RunProgramTest, FailsWhenTheProgramCannotBeStarted) {
  EXPECT_FALSE(run_program("/nonexistent-folder/tool", {}));
  ScratchDir dir;
  // A file made by a stream has no execute bit, so this one exists and has a valid first line but
  // cannot be executed.
  const std::string not_executable = dir / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  EXPECT_FALSE(run_program(not_executable, {}));
}

TEST(RunProgramTest, SearchesPathOnlyWhenAsked) {
  ScratchDir dir;
  write_script(dir, "program-test-tool", "printf '%s|' \"$0\" \"$@\"\n");
  // The first entry does not exist, so the search must go on to the second.
  PathOverride path("/nonexistent-folder:" + dir.path());

  auto found = run_program("program-test-tool", {"x"}, ProgramLookup::kSearchPath);
  ASSERT_TRUE(found) << found.error().message;
  // The script's $0 holds the full path that was found, and printf repeats its format for each
  // argument, giving the path, a bar, x and a bar.
  EXPECT_EQ(found->standard_output, dir / "program-test-tool" + "|x|");
  EXPECT_TRUE(found->exited_zero());

  // A bare name is taken as a path here, so PATH is not searched; the next line asks for the same
  // by name, which shows that this is the default.
  EXPECT_FALSE(run_program("program-test-tool", {"x"}));
  EXPECT_FALSE(run_program("program-test-tool", {"x"}, ProgramLookup::kExactPath));
  EXPECT_FALSE(run_program("absent-program-test-tool", {}, ProgramLookup::kSearchPath));
}

TEST(RunProgramTest, CapturesStandardErrorApartFromOutputWithoutBlocking) {
  // More than a pipe's buffer on both streams: reading one to its end first would deadlock.
  ScratchDir dir;
  // Each line is 41 characters plus the digits of its number. Over 5000 lines that makes 205000 +
  // 18890 = 223890 bytes on each stream, more than the 196608 required below.
  const std::string tool =
      write_script(dir, "both",
                   "i=0; while [ $i -lt 5000 ]; do\n"
                   "  echo \"out line $i padded to make the stream long\"\n"
                   "  echo \"err line $i padded to make the stream long\" >&2\n"
                   "  i=$((i+1))\ndone\nexit 4\n");
  auto run = run_program(tool, {}, ProgramLookup::kExactPath, StandardError::kCapture);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(exit_status_text(run->wait_status), "exit status: 4");
  // "out" and "err" have the same length, so complete streams must be of equal size.
  EXPECT_EQ(run->standard_output.size(), run->standard_error.size());
  EXPECT_GT(run->standard_error.size(), 3u * 65536u);
  EXPECT_TRUE(run->standard_output.starts_with("out line 0 "));
  EXPECT_TRUE(run->standard_error.starts_with("err line 0 "));
  EXPECT_EQ(run->standard_error.find("out line"), std::string::npos);

  // By default standard error goes to /dev/null, and the field stays empty although the script
  // wrote to it.
  auto discarded = run_program(tool, {});
  ASSERT_TRUE(discarded);
  EXPECT_TRUE(discarded->standard_error.empty());
}

// A raw status as waitpid gives it, and the text expected for it.
struct StatusCase {
  int wait_status;
  const char* text;
};

class ExitStatusTextTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTextTest, RendersLikeTheSystemMessages) {
  EXPECT_EQ(exit_status_text(GetParam().wait_status), GetParam().text);
}

// An exit code sits in the second byte, so 256 is exit 1 and 124 << 8 is exit 124. A bare low
// value is a signal, and 0x80 added to it marks a core dump. A low byte of 0x7f means stopped,
// with the signal above it: 0x137f holds 0x13, which is 19. The value 0xffff means continued.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ExitStatusTextTest,
    ::testing::Values(StatusCase{0, "exit status: 0"}, StatusCase{256, "exit status: 1"},
                      StatusCase{124 << 8, "exit status: 124"},
                      StatusCase{9, "signal: 9 (SIGKILL)"}, StatusCase{15, "signal: 15 (SIGTERM)"},
                      StatusCase{11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
                      StatusCase{0x137f, "stopped (not reaped): signal: 19 (SIGSTOP)"},
                      StatusCase{0xffff, "continued (WIFCONTINUED)"}));

// Ties the made-up numbers above to statuses from real processes: a kill gives a raw 9, and exit
// code 1 gives a raw 256. The debug form prints that raw number undecoded.
TEST(ExitStatusTest, RealStatusesAndTheDebugForm) {
  ScratchDir dir;
  auto killed = run_program(write_script(dir, "k", "kill -KILL $$\n"), {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(exit_status_text(killed->wait_status), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_debug(killed->wait_status), "ExitStatus(unix_wait_status(9))");
  auto one = run_program("/bin/false", {});
  ASSERT_TRUE(one);
  EXPECT_EQ(exit_status_debug(one->wait_status), "ExitStatus(unix_wait_status(256))");
}

TEST(SpawnDetachedTest, ChildHasItsOwnGroupNullStreamsDefaultSignalsAndNoStrayDescriptor) {
  ScratchDir dir;
  const std::string report = dir / "report";
  // Each probe command redirects on its own, so bash's own descriptors stay as launched; the
  // signal state is read from a child, which gets bash's mask and ignored set.
  const std::string out = " >> " + report + ".part\n";
  // The probe collects its lines in a .part file and renames it last, so a probe cut short leaves
  // no report under the final name. The order of the lines matters, because the checks below
  // search for neighbouring lines as one piece of text.
  const std::string probe =
      write_script(dir, "probe",
                   "echo \"pid $$\"" + out + "ps -o pgid= -p $$ | tr -d ' ' | sed 's/^/pgid /'" +
                       out + "echo \"fd0 $(readlink /proc/$$/fd/0)\"" + out +
                       "echo \"fd1 $(readlink /proc/$$/fd/1)\"" + out +
                       "echo \"fd2 $(readlink /proc/$$/fd/2)\"" + out +
                       "grep -E '^Sig(Blk|Ign):' /proc/self/status" + out +
                       "ls /proc/$$/fd | sort -n | tr '\\n' ' '" + out + "echo" + out + "mv " +
                       report + ".part " + report + "\n");

  // A held lock without close-on-exec, signals ignored and blocked, as in the service.
  const int held = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0600);
  // A number below 3 would be one of the standard streams, which are replaced anyway, and the
  // descriptor could then not show up as a stray one.
  ASSERT_GE(held, 3);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_hup {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  // The child takes its starting state from the parent at this call, so the signals must be
  // altered before it and restored only after it.
  auto pid = spawn_detached("/bin/bash", {probe});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::close(held);
  ASSERT_TRUE(pid) << pid.error().message;

  int status = 0;
  // Detached or not, it is still our child, so it can be waited for, and the report is complete
  // once it has ended.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  const std::string r = text.str();
  // A process group id equal to the pid means that the child leads a group of its own.
  EXPECT_NE(r.find("pid " + std::to_string(*pid) + "\npgid " + std::to_string(*pid) + "\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("fd0 /dev/null\nfd1 /dev/null\nfd2 /dev/null\n"), std::string::npos) << r;
  EXPECT_NE(r.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r;
  // Signals 32 and up are the C library's own; only the standard ones must be at default.
  const std::size_t ign = r.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << r;
  // The label with its tab is 8 characters, and 16 hexadecimal digits follow. The mask keeps bits
  // 0 to 30, which are signals 1 to 31.
  EXPECT_EQ(std::stoull(r.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << r;
  // bash keeps the script it reads on a descriptor of its own (255), nothing else.
  EXPECT_NE(r.find("\n0 1 2 255 \n"), std::string::npos) << r;
}

// A program that cannot be started must come back as an error to the caller, not as a pid whose
// process fails later.
TEST(SpawnDetachedTest, FailsWhenTheProgramCannotBeStarted) {
  EXPECT_FALSE(spawn_detached("/nonexistent-folder/tool", {}));
}

}  // namespace
}  // namespace corvend_remote::platform
