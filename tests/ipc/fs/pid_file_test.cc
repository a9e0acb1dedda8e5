/*
 * Checks how pid files are parsed, read and written, and how a running pid is matched to this
 * program, using real files, links and child processes. Parsing is tested on text alone, reading
 * and writing inside a fresh temporary folder. A refused write must leave exactly one warning with
 * the full reason in it. Cases with a foreign owner run only as root, since they need chown.
 */
#include "src/ipc/fs/pid_file.h"

#include <signal.h>
#include <sys/wait.h>

#include <ostream>

#include "libs/trov_common/src/log/log.h"
#include "tests/ipc/fs/fs_test_util.h"

namespace corvend_remote::ipc::ipc_fs {
namespace {

using testing::exists;
using testing::lstat_of;
using testing::read;
using testing::write;
using trov_common::log::CaptureForTesting;

// An empty pid means that the text must be refused.
struct PidTextCase {
  const char* label;
  std::string text;
  std::optional<pid_t> pid;
};

void PrintTo(const PidTextCase& c, std::ostream* os) { *os << c.label; }

class PidTextTest : public ::testing::TestWithParam<PidTextCase> {};

TEST_P(PidTextTest, ReadsAnUnsignedDecimalOtherThanZero) {
  EXPECT_EQ(parse_pid_text(GetParam().text), GetParam().pid);
}

// The range ends at 2147483647, the largest 32-bit signed value: 2147483648 is one too many, and
// the long row of nines does not fit 64 bits either. Blanks may surround the digits but not split
// them, and one plus sign may lead. The NotUtf8 literal is in two pieces because a hex escape
// would otherwise swallow the digits after it.
INSTANTIATE_TEST_SUITE_P(
    Texts, PidTextTest,
    ::testing::Values(
        PidTextCase{"BlankDigitsNewline", " 4242\n", 4242}, PidTextCase{"Bare", "17", 17},
        PidTextCase{"Plus", "+17", 17}, PidTextCase{"TabsAndCrLf", "\t17\r\n", 17},
        PidTextCase{"LargestPid", "2147483647", 2147483647}, PidTextCase{"Zero", "0", std::nullopt},
        PidTextCase{"Zeros", "000", std::nullopt}, PidTextCase{"Negative", "-1", std::nullopt},
        PidTextCase{"TwoSigns", "++1", std::nullopt}, PidTextCase{"Empty", "", std::nullopt},
        PidTextCase{"Blank", "  \n", std::nullopt}, PidTextCase{"Trailing", "42a", std::nullopt},
        PidTextCase{"InnerSpace", "4 2", std::nullopt},
        PidTextCase{"TooLarge", "2147483648", std::nullopt},
        PidTextCase{"Huge", "99999999999999999999999", std::nullopt},
        PidTextCase{"NotUtf8",
                    "\xff"
                    "42",
                    std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

class PidFileTest : public testing::TempDirTest {};

TEST_F(PidFileTest, ReadsOnlyARegularFileAndOneShortRead) {
  write(path("pid"), " 4242\n");
  EXPECT_EQ(read_pid_file(path("pid")), 4242);
  // The link leads to the valid file just read, so the refusal can only be due to the link itself.
  ASSERT_EQ(::symlink(path("pid").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(read_pid_file(path("link")), std::nullopt);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  EXPECT_EQ(read_pid_file(path("dir")), std::nullopt);
  write(path("empty"), "");
  EXPECT_EQ(read_pid_file(path("empty")), std::nullopt);
  EXPECT_EQ(read_pid_file(path("missing")), std::nullopt);
  // Only the first 64 bytes are read: here all blanks.
  write(path("long"), std::string(64, ' ') + "42");
  EXPECT_EQ(read_pid_file(path("long")), std::nullopt);
  // 62 blanks and two digits make exactly 64 bytes, so both digits are still read. In the file
  // above, the digits start at byte 65.
  write(path("long63"), std::string(62, ' ') + "42");
  EXPECT_EQ(read_pid_file(path("long63")), 42);
}

TEST_F(PidFileTest, WritesThePidWithoutNewlineInPlace) {
  const std::string p = path("ipc_service.pid");
  // Longer than the new pid, so any old text that survived the write would show up behind "4242".
  write(p, "123456789 and more old text\n", 0644);
  const ino_t inode = lstat_of(p).st_ino;
  CaptureForTesting capture;
  write_pid_file("_service", p, 4242);
  EXPECT_EQ(read(p), "4242");
  EXPECT_EQ(lstat_of(p).st_mode & 07777, 0600u);
  // The same inode means the file was rewritten and not replaced, although its mode was narrowed
  // from 0644 to 0600.
  EXPECT_EQ(lstat_of(p).st_ino, inode);
  EXPECT_EQ(capture.entries().size(), 0u);

  const std::string fresh = path("fresh.pid");
  // With a umask of 0, the mode of the new file is decided by write_pid_file alone. The umask is
  // process-wide, so it is put back at once.
  const mode_t old_umask = ::umask(0);
  write_pid_file("_service", fresh, 77);
  ::umask(old_umask);
  EXPECT_EQ(read(fresh), "77");
  EXPECT_EQ(lstat_of(fresh).st_mode & 07777, 0600u);
}

// The prepare step puts an obstacle at the pid path before the write. The second path is a
// bystander file that must keep its content, even when the obstacle is a link to it.
struct RefusedCase {
  const char* label;
  std::function<void(const std::string& pid_path, const std::string& other)> prepare;
  const char* error;  // "@P@" stands for the pid path
  bool needs_root = false;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class PidFileRefusedTest : public testing::TempDirTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PidFileRefusedTest, WarnsAndLeavesTheFileAlone) {
  if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  const std::string p = path("ipc_service.pid");
  const std::string other = path("elsewhere");
  write(other, "keep me", 0644);
  GetParam().prepare(p, other);
  CaptureForTesting capture;
  write_pid_file("_service", p, 4242);
  std::string error = GetParam().error;
  // Each search starts again from the front. It ends because the inserted path does not contain
  // the placeholder.
  for (std::size_t at; (at = error.find("@P@")) != std::string::npos;) error.replace(at, 3, p);
  // Fatal on purpose, as the next line reads the first entry.
  ASSERT_EQ(capture.entries().size(), 1u);
  const auto e = capture.entries()[0];
  EXPECT_EQ(e.level, trov_common::log::Level::Warn);
  EXPECT_EQ(e.target, "corvend_remote::ipc::ipc_fs");
  EXPECT_EQ(e.message,
            "Failed to write pid file for postfix '_service', path='" + p + "', err=" + error);
  EXPECT_EQ(read(other), "keep me");
}

// The endings are the system's texts for errno: ELOOP for a link opened with no-follow, EISDIR for
// a directory opened for writing, and ENXIO for a FIFO opened for writing without blocking while
// nobody reads it. A blocking open would hang there. The owner case expects uid 0 because it runs
// only as root.
INSTANTIATE_TEST_SUITE_P(
    Files, PidFileRefusedTest,
    ::testing::Values(
        RefusedCase{"Symlink",
                    [](const std::string& p, const std::string& other) {
                      ASSERT_EQ(::symlink(other.c_str(), p.c_str()), 0);
                    },
                    "failed to open pid file with no-follow '@P@': Too many levels of symbolic "
                    "links"},
        RefusedCase{"OtherOwner",
                    [](const std::string& p, const std::string&) {
                      testing::write(p, "keep me", 0644);
                      ASSERT_EQ(::chown(p.c_str(), 501, 501), 0);
                    },
                    "pid file owner mismatch: expected uid 0, got 501 for '@P@'", true},
        RefusedCase{"Directory",
                    [](const std::string& p, const std::string&) {
                      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
                    },
                    "failed to open pid file with no-follow '@P@': Is a directory"},
        RefusedCase{"Fifo",
                    [](const std::string& p, const std::string&) {
                      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                    },
                    "failed to open pid file with no-follow '@P@': No such device or address"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Borrows the fixture for its folder only; there is no parameter here, so GetParam must not be
// called. Content and mode both stay as they were, which shows that the owner is checked before
// the file is truncated or its mode changed.
TEST_F(PidFileRefusedTest, OtherOwnersFileKeepsItsContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  const std::string p = path("ipc_service.pid");
  write(p, "999", 0644);
  ASSERT_EQ(::chown(p.c_str(), 501, 501), 0);
  write_pid_file("_service", p, 4242);
  EXPECT_EQ(read(p), "999");
  EXPECT_EQ(lstat_of(p).st_mode & 07777, 0644u);
}

TEST(ProcessNameTest, ComparesWhatTheProcessTableReports) {
  EXPECT_TRUE(runs_as_this_program(::getpid()));
  // A forked child runs under our name until it executes another program.
  const pid_t same = ::fork();
  ASSERT_GE(same, 0);
  // Pausing keeps the child alive until it is killed below. _exit would leave without running the
  // exit handlers or flushing the buffers copied from the test process.
  if (same == 0) {
    ::pause();
    ::_exit(0);
  }
  // This child keeps our name until execl succeeds, so the loop below polls up to 200 times at 5
  // ms, about a second, before the checks.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Let the exec happen.
  for (int i = 0; i < 200 && runs_as_this_program(other); ++i) ::usleep(5000);
  EXPECT_TRUE(runs_as_this_program(same));
  EXPECT_FALSE(runs_as_this_program(other));
  // The wait matters as much as the kill: until it is reaped, a dead child stays in the process
  // table as a zombie.
  for (pid_t p : {same, other}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  EXPECT_FALSE(runs_as_this_program(same));  // reaped: no entry
}

}  // namespace
}  // namespace corvend_remote::ipc::ipc_fs
