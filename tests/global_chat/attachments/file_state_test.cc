/*
 * Runs validate_selected_file on real files, links and special files, and checks either the facts
 * in the returned offer or the exact error code. Each test works in a temporary folder of its own,
 * which is created before the body and deleted with its contents afterwards. Most inputs are built
 * there by two helpers, one writing real bytes and one setting only a length. The mapping from
 * errno values to error codes is also checked directly.
 */
#include "src/global_chat/attachments/file_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "libs/trov_common/src/uuid/uuid.h"

namespace corvend_remote::global_chat::attachments {
namespace {

class SelectedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/chat-files-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and is
    // copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string make_file(const std::string& name, std::string_view bytes = "data") {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // ftruncate sets the length without writing data, so a file of many gigabytes takes almost no
  // disk space where sparse files are supported.
  std::string make_sparse(const std::string& name, off_t size) {
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  std::string dir_;
};

TEST_F(SelectedFileTest, OffersARegularFileWithItsFacts) {
  const std::string path = make_file("note.txt", "12345");
  // The first entry is the access time, the second the modification time. They differ only in
  // nanoseconds, so mixing them up is noticed. The expected milliseconds end in 987, cut down from
  // 987.654321; rounding would give 988.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto offer = validate_selected_file(path, "dev-1");
  ASSERT_TRUE(offer) << offer.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(offer->path, std::filesystem::canonical(path).string());
  EXPECT_EQ(offer->attachment.name, "note.txt");
  EXPECT_EQ(offer->attachment.size, 5u);
  EXPECT_EQ(offer->attachment.source, "dev-1");
  EXPECT_EQ(offer->attachment.modified_ms, 1700000000987u);
  EXPECT_TRUE(offer->modified_ns == static_cast<uint128>(1700000000987654321ULL));
  EXPECT_EQ(offer->identity, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  ASSERT_TRUE(trov_common::uuid::parse_uuid(offer->attachment.id));
  // Parsing the id and formatting it again must give the same text, so the id is already in the
  // form uuid_text produces.
  EXPECT_EQ(offer->attachment.id,
            trov_common::uuid::uuid_text(*trov_common::uuid::parse_uuid(offer->attachment.id)));
  // Index 14 follows eight digits, a hyphen, four digits and another hyphen; it holds the UUID
  // version.
  EXPECT_EQ(offer->attachment.id[14], '4');
}

// 17,179,869,184 bytes is exactly 16 GiB and is accepted; one byte more is refused.
TEST_F(SelectedFileTest, SizeLimitIsInclusive) {
  EXPECT_TRUE(validate_selected_file(make_sparse("max", 17'179'869'184LL), "d"));
  auto over = validate_selected_file(make_sparse("over", 17'179'869'185LL), "d");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kTooLarge);
}

TEST_F(SelectedFileTest, RefusesWhatIsNoRegularFile) {
  // Nothing ever writes to this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ + "/sub");
  for (const std::string& path : {dir_ + "/fifo", dir_ + "/sub", std::string("/dev/null")}) {
    auto offer = validate_selected_file(path, "d");
    ASSERT_FALSE(offer) << path;
    EXPECT_EQ(offer.error(), kInvalidFile) << path;
  }
}

TEST_F(SelectedFileTest, FollowsALinkAsTheLastComponent) {
  const std::string target = make_file("target.bin");
  std::filesystem::create_symlink(target, dir_ + "/link.txt");
  auto offer = validate_selected_file(dir_ + "/link.txt", "d");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->path, std::filesystem::canonical(target).string());
  // The name comes from the link's target, not from the link the user picked.
  EXPECT_EQ(offer->attachment.name, "target.bin");
}

TEST_F(SelectedFileTest, RefusesATimeBeforeTheEpoch) {
  const std::string path = make_file("old");
  struct timespec times[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto offer = validate_selected_file(path, "d");
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), kUnavailable);
}

TEST_F(SelectedFileTest, MapsPathsAndSourcesToTheirCodes) {
  const std::string file = make_file("ok");
  make_file("bad\x01name");
  // The explicit length 6 keeps the NUL and the "x" after "/tmp", which a plain literal would
  // lose. The source cases use a good file, so only the empty or 257-character source can cause
  // the refusal.
  struct Case {
    std::string path;
    std::string source;
    ErrorCode code;
  } cases[] = {
      {"", "d", kInvalidInput},
      {"relative/ok", "d", kInvalidInput},
      {std::string("/tmp\0x", 6), "d", kUnreadable},
      {dir_ + "/absent", "d", kMissing},
      {file + "/below", "d", kUnreadable},  // ENOTDIR
      {dir_ + "/bad\x01name", "d", kInvalidFile},
      {file, "", kInvalidFile},
      {file, std::string(257, 's'), kInvalidFile},
      {"/", "d", kInvalidFile},
  };
  for (const Case& c : cases) {
    auto offer = validate_selected_file(c.path, c.source);
    ASSERT_FALSE(offer) << c.path;
    EXPECT_EQ(offer.error(), c.code) << c.path;
  }
  EXPECT_EQ(lookup_error_code(ENOENT), kMissing);
  EXPECT_EQ(lookup_error_code(EACCES), kPermissionDenied);
  EXPECT_EQ(lookup_error_code(EPERM), kPermissionDenied);
  EXPECT_EQ(lookup_error_code(EIO), kUnreadable);
}

TEST_F(SelectedFileTest, AnUnsearchableFolderIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every folder";
  const std::string file = make_file("hidden");
  // Mode 0 removes search permission from the folder. It is restored before the assertions, so
  // that TearDown can delete the folder even when one fails.
  ASSERT_EQ(::chmod(dir_.c_str(), 0), 0);
  auto offer = validate_selected_file(file, "d");
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), kPermissionDenied);
}

}  // namespace
}  // namespace corvend_remote::global_chat::attachments
