/*
 * Exercises is_same_file in its two modes. The table of non-existent paths can only be decided by
 * comparing components, while the second test builds real files in a scratch directory, where hard
 * links and symlinks must count as the file they reach.
 */
#include "src/platform/process/same_file.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::platform {
namespace {

struct PathCase {
  const char* label;
  std::string a;
  std::string b;
  bool same;
};
// Found by GoogleTest through argument-dependent lookup, so a failing case prints its label.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

class SameFileByComponentsTest : public ::testing::TestWithParam<PathCase> {};

// None of these paths exists, so only the components can make them equal.
TEST_P(SameFileByComponentsTest, ComparesComponents) {
  EXPECT_EQ(is_same_file(GetParam().a, GetParam().b), GetParam().same);
  // The arguments are swapped to pin symmetry: neither path is the reference.
  EXPECT_EQ(is_same_file(GetParam().b, GetParam().a), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SameFileByComponentsTest,
    ::testing::Values(PathCase{"Identical", "/nx/a/b", "/nx/a/b", true},
                      PathCase{"RepeatedSeparators", "/nx//a///b", "/nx/a/b", true},
                      PathCase{"TrailingSeparator", "/nx/a/b/", "/nx/a/b", true},
                      PathCase{"InnerDot", "/nx/./a/./b/.", "/nx/a/b", true},
                      PathCase{"LeadingDotCounts", "./nx-rel/a", "nx-rel/a", false},
                      PathCase{"LeadingDotBothSides", ".//nx-rel/a", "./nx-rel/a/", true},
                      PathCase{"DotDotIsAName", "/nx/a/../b", "/nx/b", false},
                      PathCase{"RootCounts", "/nx-rel/a", "nx-rel/a", false},
                      PathCase{"OtherName", "/nx/a/b", "/nx/a/c", false},
                      PathCase{"CaseMatters", "/nx/a/B", "/nx/a/b", false}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(SameFileTest, ComparesDeviceAndInodeOfExistingFiles) {
  testing::ScratchDir dir;
  // Both files hold the same byte, so equal content alone must not make them the same file.
  std::ofstream(dir / "file") << "x";
  std::ofstream(dir / "other") << "x";
  ASSERT_EQ(::link((dir / "file").c_str(), (dir / "hard").c_str()), 0);
  std::filesystem::create_symlink(dir / "file", dir / "soft");
  std::filesystem::create_directory(dir / "sub");

  EXPECT_TRUE(is_same_file(dir / "hard", dir / "file"));
  EXPECT_TRUE(is_same_file(dir / "soft", dir / "file"));
  // By components this pair would differ, as DotDotIsAName shows. It needs "sub" to exist so that
  // the system can resolve "sub/..".
  EXPECT_TRUE(is_same_file(dir.path() + "/sub/../file", dir / "file"));
  EXPECT_FALSE(is_same_file(dir / "other", dir / "file"));
  // With one side missing there is no second inode to compare, and the names differ, so both
  // orders give false.
  EXPECT_FALSE(is_same_file(dir / "missing", dir / "file"));
  EXPECT_FALSE(is_same_file(dir / "file", dir / "missing"));
}

}  // namespace
}  // namespace corvend_remote::platform
