/*
 * Checks that LOG_IGNORED logs at debug level and appends the target and the call's file, line and
 * column to the text.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/trov_common/src/log/log.h"

namespace trov_common::log {
namespace {

// kLine counts on the macro call being on the very next line, and the expected column 3 on its
// indentation of two spaces.
TEST(IgnoredErrorTest, LineIsTextTargetAndSourcePositionWithoutBlank) {
  CaptureForTesting capture;
  // The call starts in column 3 of the next line.
  constexpr std::uint32_t kLine = __LINE__ + 1;
  LOG_IGNORED("corvend_remote::ipc", "Broken pipe");
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::Debug);
  EXPECT_EQ(entries[0].target, "corvend_remote::ipc");
  EXPECT_EQ(entries[0].line, kLine);
  EXPECT_EQ(entries[0].message,
            fmt::format("Broken pipe, corvend_remote::ipc:tests/libs/trov_common/log/"
                        "ignored_test.cc:{}:3",
                        kLine));
}

}  // namespace
}  // namespace trov_common::log
