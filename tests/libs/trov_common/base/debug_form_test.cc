/*
 * Compares the quoted debug form of strings, and the text made from an errno value, with exact
 * expected output.
 */
#include "libs/trov_common/src/base/debug_form.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace trov_common {
namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view out;
};

class DebugQuotedTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuotedTest, EscapesAsTheDebugForm) {
  EXPECT_EQ(debug_quoted(GetParam().in), GetParam().out);
}

// The NUL case passes a length of 5, because a view made from the literal alone would stop at the
// NUL. The last case shows that bytes of well-formed non-ASCII text are kept, while control
// characters become escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugQuotedTest,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"plain text", R"("plain text")"},
                    QuoteCase{R"(a"b\c)", R"("a\"b\\c")"},
                    QuoteCase{"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
                    QuoteCase{std::string_view("nul\0!", 5), R"("nul\0!")"},
                    QuoteCase{"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
                    QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""}));

TEST(OsErrorDebugTest, CarriesCodeAndQuotedMessage) {
  EXPECT_EQ(os_error_debug(EPIPE), R"(Os { code: 32, message: "Broken pipe" })");
  EXPECT_EQ(os_error_debug(ENOENT), R"(Os { code: 2, message: "No such file or directory" })");
}

}  // namespace
}  // namespace trov_common
