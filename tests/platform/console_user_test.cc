/*
 * Checks how the console user is picked out of ls output, first on fixed strings and then by
 * running ls itself. The live tests depend on the machine: one compares with stat on /dev/console,
 * the other changes PATH for the whole process and puts it back.
 */
#include "src/platform/console_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace corvend_remote::platform {
namespace {

struct OutputCase {
  const char* label;
  std::string output;
  std::string field;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.label; }

class ConsoleUserOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ConsoleUserOutputTest, TakesTheThirdFieldOfTheFirstLineThatHasOne) {
  EXPECT_EQ(console_user_from_ls_output(GetParam().output), GetParam().field);
}

// Lines with fewer than three fields are passed over, so "ls: note" yields to the next line and
// gives "c". The Unicode case separates fields with U+00A0, U+2003 and U+3000. Malformed UTF-8
// becomes U+FFFD, bytes ef bf bd; the cut-off pair e2 82 gives one such character, not two.
// Literals are split after a hex escape because a following hex digit would join it.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ConsoleUserOutputTest,
    ::testing::Values(
        OutputCase{"NumericOwner", "crw--w----  1 501  0  0x0 Dec 21 09:00 /dev/console\n", "501"},
        OutputCase{"NamedOwner", "crw--w----  1 alice  staff  0, 0 Dec 21 /dev/console\n", "alice"},
        OutputCase{"Empty", "", ""}, OutputCase{"TwoFieldsOnly", "a b\n", ""},
        OutputCase{"LaterLine", "ls: note\na b c\n", "c"},
        OutputCase{"FirstLineWins", "a b c\nd e f\n", "c"},
        OutputCase{"CrLf", "x\r\na b c\r\n", "c"}, OutputCase{"NoFinalNewline", "a b c", "c"},
        OutputCase{"LeadingAndRepeatedBlanks", "  \t a \t\t b   c  ", "c"},
        OutputCase{"UnicodeSpaces",
                   "a\xc2\xa0"
                   "b\xe2\x80\x83"
                   "c\xe3\x80\x80"
                   "d",
                   "c"},
        OutputCase{"InvalidUtf8Replaced",
                   "a b \xff"
                   "x\n",
                   "\xef\xbf\xbdx"},
        OutputCase{"TruncatedSequenceReplaced", "a b \xe2\x82\n", "\xef\xbf\xbd"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ConsoleUserFromLsTest, ReportsTheConsoleOwnersUid) {
  struct stat st {};
  // Where the device cannot be examined, the expected answer is the empty string.
  const std::string expected =
      ::stat("/dev/console", &st) == 0 ? std::to_string(st.st_uid) : std::string();
  EXPECT_EQ(console_user_from_ls("-n"), expected);
}

TEST(ConsoleUserFromLsTest, EmptyWhenLsCannotBeRun) {
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-folder", 1);
  std::string user = console_user_from_ls("-n");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(user, "");
}

}  // namespace
}  // namespace corvend_remote::platform
