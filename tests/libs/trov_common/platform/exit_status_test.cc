/*
 * Builds raw wait status words by hand and checks their text, then runs real child processes to
 * see that waiting gives back words of the same form. An exit code sits in the second byte, a
 * signal number in the low seven bits, and 0x80 marks a core dump.
 */
#include "libs/trov_common/src/platform/exit_status.h"

#include <gtest/gtest.h>

#include "libs/trov_common/src/platform/child_process.h"

namespace trov_common::platform {
namespace {

TEST(ExitStatusTest, TextsOfExitsAndSignals) {
  EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  // A low byte of 0x7f marks a stop, and the signal moves to the second byte.
  EXPECT_EQ(exit_status_text((19 << 8) | 0x7f), "stopped (not reaped): signal: 19 (SIGSTOP)");
  EXPECT_EQ(exit_status_text(0xffff), "continued (WIFCONTINUED)");
  EXPECT_EQ(exit_status_debug(9), "ExitStatus(unix_wait_status(9))");
  // 768 is 3 << 8, an exit with code 3; the debug text keeps the raw word.
  EXPECT_EQ(exit_status_debug(768), "ExitStatus(unix_wait_status(768))");
}

TEST(ChildProcessTest, WaitsKillsAndReportsSpawnErrors) {
  auto child = ChildProcess::spawn("/bin/sleep", {"10"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->kill());
  // This is the raw word, so death by SIGKILL reads 9, while an exit with code 9 would read 2304.
  EXPECT_EQ(child->wait().value(), 9);
  // The status outlives the reaping, so asking again gives the same answer.
  EXPECT_EQ(child->try_wait().value(), 9);
  EXPECT_TRUE(child->kill());  // reaped: nothing to signal

  auto exited = ChildProcess::spawn("/bin/sh", {"-c", "exit 4"});
  ASSERT_TRUE(exited);
  EXPECT_EQ(exit_status_text(exited->wait().value()), "exit status: 4");

  auto missing = ChildProcess::spawn("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

}  // namespace
}  // namespace trov_common::platform
