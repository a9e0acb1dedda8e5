/*
 * Checks write_file_atomically, which fills a temporary file and then renames it over the target,
 * so a failure leaves the old target as it was. Each test works in a folder of its own and looks
 * at what remains there: content, mode and entries besides the target. The temporary name can be
 * chosen by the test, which allows a clash to be prepared in advance. Failures are told apart by
 * the stage and errno they report.
 */
#include "libs/trov_common/src/fs/atomic_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace trov_common::fs {
namespace {

namespace stdfs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/atomic-write-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    target_ = dir_ + "/target";
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  static std::string read(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // The marker keeps a missing file from passing for an empty one.
    if (file == nullptr) return "<missing>";
    std::string bytes;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) bytes.append(buf, n);
    std::fclose(file);
    return bytes;
  }
  static void put(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a link is not followed. The mask below drops the file
    // type and keeps the permission bits.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Entries of the folder other than the target.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir_)) {
      if (entry.path() != target_) names.push_back(entry.path().filename());
    }
    return names;
  }
  AtomicWriteOptions fixed_name(mode_t mode, bool retry, std::string base = "target.tmp") const {
    AtomicWriteOptions options;
    options.mode = mode;
    options.retry_on_clash = retry;
    // `base` is captured by value because the function runs after this method has returned.
    // Attempts count from 1, so the first name is `target.tmp.1`, which ends up in the target's
    // folder.
    options.temp_name = [base](unsigned attempt) { return base + "." + std::to_string(attempt); };
    return options;
  }

  std::string dir_;
  std::string target_;
};

struct ModeCase {
  mode_t umask;
  mode_t mode;
};

class AtomicWriteModeTest : public AtomicWriteTest,
                            public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AtomicWriteModeTest, FinalModeIgnoresTheUmask) {
  // The umask belongs to the whole process, so it is put back before the assertion, which leaves
  // the test early on failure.
  mode_t old = ::umask(GetParam().umask);
  auto written = write_file_atomically(target_, "x", fixed_name(GetParam().mode, false));
  ::umask(old);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(mode_of(target_), GetParam().mode);
}

// Plain creation would turn 0644 under umask 077 into 0644 & ~077 = 0600, yet 0644 is expected.
INSTANTIATE_TEST_SUITE_P(Umasks, AtomicWriteModeTest,
                         ::testing::Values(ModeCase{000, 0644}, ModeCase{077, 0644},
                                           ModeCase{000, 0600}, ModeCase{077, 0600},
                                           ModeCase{022, 0640}));

TEST_F(AtomicWriteTest, ReplacesTheTargetWithExactlyTheBytes) {
  put(target_, "an older and longer content");
  // The length 10 is given because a plain C string would end at the NUL after 3 bytes.
  const std::string bytes("new\0bytes\xff", 10);
  AtomicWriteOptions options;
  options.mode = 0644;
  options.temp_name = pid_suffix_temp_name(target_);
  auto written = write_file_atomically(target_, bytes, options);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read(target_), bytes);
  EXPECT_TRUE(leftovers().empty());

  ASSERT_TRUE(write_file_atomically(target_, "", fixed_name(0600, false)));
  EXPECT_EQ(read(target_), "");
}

TEST_F(AtomicWriteTest, PidSuffixNameIsTargetDotTmpDotPid) {
  auto name = pid_suffix_temp_name(target_);
  const std::string expected = target_ + ".tmp." + std::to_string(::getpid());
  EXPECT_EQ(name(1), expected);
  EXPECT_EQ(name(2), expected);  // the same name on every attempt: a clash is not retried
}

TEST_F(AtomicWriteTest, ClashWithoutRetryFailsRemovesTheEntryAndLeavesTheTarget) {
  put(target_, "old");
  put(dir_ + "/target.tmp.1", "stale");
  // Without retry the clashing entry is removed although this call did not create it, so a
  // leftover costs one failed write and does not block later ones.
  auto written = write_file_atomically(target_, "new", fixed_name(0644, false));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().stage, AtomicWriteStage::CreateTemp);
  EXPECT_EQ(written.error().os_code, EEXIST);
  EXPECT_EQ(written.error().message(), std::strerror(EEXIST));
  EXPECT_EQ(read(target_), "old");
  EXPECT_TRUE(leftovers().empty());
  // With the stale entry gone the next run goes through.
  ASSERT_TRUE(write_file_atomically(target_, "new", fixed_name(0644, false)));
  EXPECT_EQ(read(target_), "new");
}

TEST_F(AtomicWriteTest, ClashWithRetryTakesTheNextNameAndLeavesTheEntry) {
  put(dir_ + "/target.tmp.1", "someone else's");
  // Attempt 1 meets the existing entry and attempt 2 uses `target.tmp.2`, which the rename moves
  // away, so just the foreign file remains.
  auto written = write_file_atomically(target_, "new", fixed_name(0600, true));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read(target_), "new");
  EXPECT_EQ(read(dir_ + "/target.tmp.1"), "someone else's");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"target.tmp.1"});
}

TEST_F(AtomicWriteTest, SymlinkAtTheTemporaryNameIsNotFollowed) {
  const std::string victim = dir_ + "/victim";
  put(victim, "keep");
  ::chmod(victim.c_str(), 0600);
  stdfs::create_symlink(victim, dir_ + "/target.tmp.1");
  // Opening through the link would overwrite `victim` and could give it mode 0644; its 0600 makes
  // such a change visible. The link itself counts as an existing entry, hence EEXIST.
  auto written = write_file_atomically(target_, "new", fixed_name(0644, false));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_code, EEXIST);
  EXPECT_EQ(read(victim), "keep");
  EXPECT_EQ(mode_of(victim), 0600);
  EXPECT_FALSE(stdfs::exists(target_));
  EXPECT_FALSE(stdfs::is_symlink(dir_ + "/target.tmp.1"));
}

TEST_F(AtomicWriteTest, FailedRenameRemovesTheTemporaryFileAndLeavesTheTarget) {
  // A non-empty folder cannot be replaced by a file.
  stdfs::create_directory(target_);
  put(target_ + "/inside", "kept");
  auto written = write_file_atomically(target_, "new", fixed_name(0644, false));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().stage, AtomicWriteStage::Rename);
  // The errno for this failure differs between systems, so it is just checked to be non-zero.
  EXPECT_NE(written.error().os_code, 0);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(read(target_ + "/inside"), "kept");
}

TEST_F(AtomicWriteTest, MissingFolderFailsAtCreation) {
  auto written = write_file_atomically(dir_ + "/missing/target", "x", fixed_name(0644, false));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().stage, AtomicWriteStage::CreateTemp);
  EXPECT_EQ(written.error().os_code, ENOENT);
}

}  // namespace
}  // namespace trov_common::fs
