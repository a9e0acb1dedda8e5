/*
 * Checks how a process id is turned into the canonical path of the program it runs, and how
 * canonical_path resolves names. Children are started from links and from throwaway copies of
 * sleep, then queried while they still run. The expected error texts are compared in full, so a
 * change of wording in the code must be made here too.
 */
#include "src/platform/process/executable_path.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/platform/process/same_file.h"
#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::platform {
namespace {

using testing::ChildProcess;
using testing::ScratchDir;

// The canonical path of the real `sleep` program, to run copies of and links to.
std::string sleep_program() {
  // An empty string stands for failure, which callers can assert on or which makes the next file
  // operation fail.
  auto path = canonical_path("/bin/sleep");
  return path ? *path : std::string();
}

TEST(ExecutablePathTest, OwnProcessResolvesToTheRunningFile) {
  auto own = current_executable_path();
  ASSERT_TRUE(own.has_value()) << own.error().text();
  auto peer = peer_executable_path(::getpid());
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  // The peer path is canonical while the own path need not be, so the own path is resolved before
  // the two are compared.
  EXPECT_EQ(*peer, std::filesystem::canonical(*own).string());
  EXPECT_TRUE(is_same_file(*peer, *own));
}

TEST(ExecutablePathTest, ProcessStartedThroughALinkGivesTheLinkedFile) {
  ScratchDir dir;
  const std::string program = sleep_program();
  ASSERT_FALSE(program.empty());
  const std::string link = dir / "via-link";
  std::filesystem::create_symlink(program, link);
  // Thirty seconds outlasts the query; the destructor kills the child, so the test does not wait
  // for it.
  ChildProcess child(link, {"30"});
  ASSERT_GT(child.pid(), 0);
  auto path = peer_executable_path(child.pid());
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(*path, program);
}

TEST(ExecutablePathTest, DeletedExecutableFailsCanonicalisation) {
  ScratchDir dir;
  const std::string copy = dir / "copy";
  std::filesystem::copy_file(sleep_program(), copy);
  // The child executes this file directly, so it needs its execute bit.
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  ChildProcess child(copy, {"30"});
  ASSERT_GT(child.pid(), 0);
  // Asking once before the unlink shows that the deletion alone causes the failure below.
  ASSERT_TRUE(peer_executable_path(child.pid()).has_value());
  ASSERT_EQ(::unlink(copy.c_str()), 0);

  auto path = peer_executable_path(child.pid());
  ASSERT_FALSE(path.has_value());
  // Linux adds " (deleted)" to the link target of a removed program, and no file of that longer
  // name exists yet.
  EXPECT_EQ(path.error().text(),
            fmt::format("Failed to canonicalize peer executable path '{} (deleted)': "
                        "No such file or directory",
                        copy));

  // A file planted under the name the kernel reports must not stand in for the image.
  std::filesystem::create_symlink(sleep_program(), copy + " (deleted)");
  // The name now resolves, but to another file than the one running, so the error changes from a
  // missing file to a mismatch.
  path = peer_executable_path(child.pid());
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(),
            fmt::format("Failed to canonicalize peer executable path '{} (deleted)': "
                        "the path no longer names the running executable",
                        copy));
}

TEST(ExecutablePathTest, UnknownProcessesFailTheQuery) {
  const pid_t exited = ::fork();
  if (exited == 0) ::_exit(0);
  ASSERT_GT(exited, 0);
  int status = 0;
  // Until it is reaped, an exited child remains as a zombie and its pid is still in use.
  ASSERT_EQ(::waitpid(exited, &status, 0), exited);
  for (pid_t pid : {exited, pid_t{0}, pid_t{-7}}) {
    auto path = peer_executable_path(pid);
    ASSERT_FALSE(path.has_value()) << pid;
    EXPECT_EQ(path.error().text(),
              fmt::format("Failed to query peer process path from pid {}", pid));
  }
}

TEST(ExecutablePathTest, CanonicalPathResolvesAndReportsTheOsError) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "sub", dir / "link");
  // Step by step: link leads to sub, the two dots go back to the scratch folder, and sub is
  // entered again.
  EXPECT_EQ(canonical_path(dir.path() + "/link/../sub/./"), canonical_path(dir / "sub"));
  auto missing = canonical_path(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace corvend_remote::platform
