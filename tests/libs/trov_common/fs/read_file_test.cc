/*
 * Checks that read_small_file returns a whole file up to a byte limit and otherwise an error whose
 * message starts with the path, using a fresh temporary folder for each test.
 */
#include "libs/trov_common/src/fs/read_file.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace trov_common::fs {
namespace {

class ReadSmallFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/read-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the path, so a call can stand directly as the argument of read_small_file.
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

TEST_F(ReadSmallFileTest, ReadsUpToTheLimitAndRefusesMore) {
  const std::string big(10000, 'x');  // more than one read's buffer
  // The limit is inclusive, so an empty file passes even with limit 0.
  EXPECT_EQ(read_small_file(put("empty", ""), 0).value(), "");
  EXPECT_EQ(read_small_file(put("exact", big), big.size()).value(), big);
  const std::string over = put("over", big);
  // 10000 bytes against a limit of 9999 give an error, not the first 9999 bytes.
  auto refused = read_small_file(over, big.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, over + ": larger than 9999 bytes");
}

TEST_F(ReadSmallFileTest, OpenFailureNamesThePath) {
  const std::string missing = dir_ + "/missing";
  auto result = read_small_file(missing, 100);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, missing + ": No such file or directory");
  EXPECT_FALSE(read_small_file(dir_, 100));  // a folder cannot be read as a file
}

}  // namespace
}  // namespace trov_common::fs
