/*
 * Runs the real logging set-up in forked child processes, then checks from the parent the child's
 * exit status and the log file it leaves under a temporary home folder. Set-up changes
 * process-wide state, so those tests prepare the environment in the child with child_env(), call
 * set_up_twice_and_log() and pass its bit mask to std::exit. The log file outlives the child,
 * which lets the parent read it afterwards. The remaining tests check in the parent how source
 * file names, log file names and log folders are formed.
 */
#include "libs/trov_common/src/log/file_logging.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/log/log_filter.h"

namespace trov_common::log {
namespace {

namespace fs = std::filesystem;

// The line number of the "own debug" call, two lines below, which the layout test expects in the
// log. A line added between this constant and that call breaks the match.
constexpr std::uint32_t kSampleLine = __LINE__ + 2;
void log_samples() {
  LOG_DEBUG("corvend_remote::ipc", "own debug");
  LOG_INFO("corvend_remote::ipc", "own info");
  LOG_TRACE("corvend_remote::ipc", "own trace");
  LOG_DEBUG(kHttpClientTarget, "http client debug");
  LOG_WARN(kHttpClientTarget, "http client warn");
  LOG_WARN(kWebrtcIceTarget, "ice warn");
  LOG_ERROR(kWebrtcIceTarget, "ice error");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Exit status of the set-up child: bit 0 first call gave a handle, bit 1 a second call did,
// bit 2 a logger is installed afterwards.
int set_up_twice_and_log() {
  // Both handles live until the return, so the samples are logged while the first still exists.
  // With a usable log folder the status is 1 | 4 = 5: the second call gets no handle, yet the
  // logger stays installed.
  auto first = setup_file_logging("service");
  auto second = setup_file_logging("service");
  log_samples();
  return (first ? 1 : 0) | (second ? 2 : 0) | (installed() ? 4 : 0);
}

class FileLoggingTest : public ::testing::Test {
 protected:
  // The "threadsafe" style would run the test again from its start in the child, SetUp included,
  // and mkdtemp would then pick a folder the parent doesn't know.
  void SetUp() override {
    // Forked children see home_; the parent never sets up logging itself.
    GTEST_FLAG_SET(death_test_style, "fast");
    std::string tmpl = (fs::path(::testing::TempDir()) / "file_logging_XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own mutable
    // buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  // Runs in the child, before set-up.
  void child_env(const char* filter) const {
    ::setenv("HOME", home_.c_str(), 1);
    // Unsetting the variable keeps a value from the shell that started the tests out of the
    // result.
    if (filter != nullptr) {
      ::setenv(kLogFilterEnvVar, filter, 1);
    } else {
      ::unsetenv(kLogFilterEnvVar);
    }
  }

  fs::path folder() const { return home_ / "Library/Logs/CorvendRemote/service"; }
  std::string log_text() const { return read_file(folder() / "file_logging_test_rCURRENT.log"); }

  fs::path home_;
};

TEST_F(FileLoggingTest, BuiltinFilterAndLineLayout) {
  EXPECT_EXIT(
      {
        child_env(nullptr);
        std::exit(set_up_twice_and_log());
      },
      ::testing::ExitedWithCode(1 | 4), "");
  const std::string text = log_text();
  // Doubled braces are fmt's escape for the regex repeat counts; the single {} takes the line
  // number.
  const std::regex own_debug(fmt::format(
      R"((^|\n)\[\d{{4}}-\d{{2}}-\d{{2}} \d{{2}}:\d{{2}}:\d{{2}}\.\d{{6}} [+-]\d{{2}}:\d{{2}}\] )"
      R"(DEBUG \[tests/libs/trov_common/log/file_logging_test\.cc:{}\] own debug\n)",
      kSampleLine));
  EXPECT_TRUE(std::regex_search(text, own_debug)) << text;
  for (const char* shown : {"] own info\n", "] http client warn\n", "] ice error\n"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  }
  for (const char* hidden : {"own trace", "http client debug", "ice warn"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

// A filter from the environment replaces the built-in one instead of adding to it: "ice warn"
// appears here, though the built-in filter hides it.
TEST_F(FileLoggingTest, EnvironmentFilterInfoHidesDebug) {
  EXPECT_EXIT(
      {
        child_env("info");
        std::exit(set_up_twice_and_log());
      },
      ::testing::ExitedWithCode(1 | 4), "");
  const std::string text = log_text();
  EXPECT_EQ(text.find("own debug"), std::string::npos);
  EXPECT_NE(text.find("] INFO ["), std::string::npos);
  EXPECT_NE(text.find("own info"), std::string::npos);
  EXPECT_NE(text.find("http client warn"), std::string::npos);
  EXPECT_NE(text.find("ice warn"), std::string::npos);
}

// A regular file stands where a folder is needed. Status 0 means that neither call gave a handle
// and that no logger was installed.
TEST_F(FileLoggingTest, FolderBlockedByAFileGivesNoHandle) {
  fs::create_directories(home_ / "Library/Logs");
  std::ofstream(home_ / "Library/Logs/CorvendRemote") << "not a folder";
  EXPECT_EXIT(
      {
        child_env(nullptr);
        std::exit(set_up_twice_and_log());
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_regular_file(home_ / "Library/Logs/CorvendRemote"));
}

// Status 4 means a logger is installed but neither call gave a handle. The exit code 100 lies
// outside the mask's range of 0 to 7, so a failed install can't pass for a result.
TEST_F(FileLoggingTest, LoggerAlreadyInstalledGivesNoHandle) {
  struct NullSink : Sink {
    void write(const Record&) noexcept override {}
  };
  EXPECT_EXIT(
      {
        child_env(nullptr);
        if (!install(Filter{}, std::make_shared<NullSink>())) std::exit(100);
        std::exit(set_up_twice_and_log());
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_FALSE(fs::exists(home_ / "Library/Logs"));
}

TEST(LogSourceNamesTest, RelativeToTheirPackage) {
  // Library code is named from its package root, everything else from the repository root.
  EXPECT_EQ(source_file_name_for_testing(), "src/log/log.cc");
  EXPECT_STREQ(__FILE__, "tests/libs/trov_common/log/file_logging_test.cc");
}

struct BaseNameCase {
  const char* invocation;
  const char* process_name;
  const char* expected;
};

class LogFileBaseNameTest : public ::testing::TestWithParam<BaseNameCase> {};

TEST_P(LogFileBaseNameTest, FromInvocation) {
  EXPECT_EQ(log_file_base_name(GetParam().invocation, GetParam().process_name),
            GetParam().expected);
}

// Only the last extension goes, so "tool.tar.gz" gives "tool.tar", and a leading dot doesn't start
// an extension. Without a file name the process name is used, and "log" if that is empty too.
INSTANTIATE_TEST_SUITE_P(
    FileLogging, LogFileBaseNameTest,
    ::testing::Values(BaseNameCase{"/Applications/CorvendRemote.app/Contents/MacOS/service",
                                   "service", "service"},
                      BaseNameCase{"service", "service", "service"},
                      BaseNameCase{"./build/service.bin", "service", "service"},
                      BaseNameCase{"/opt/x.y/tool.tar.gz", "service", "tool.tar"},
                      BaseNameCase{"/opt/.hidden", "service", ".hidden"},
                      BaseNameCase{"/opt/dir/", "service", "service"},
                      BaseNameCase{"", "service", "service"}, BaseNameCase{"", "", "log"}));

TEST(LogFolderTest, UnderTheLogDirectory) {
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the text getenv returned; afterwards the old pointer is
  // only compared with null.
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/var/root", 1);
  EXPECT_EQ(log_folder_for("service"), "/var/root/Library/Logs/CorvendRemote/service");
  EXPECT_EQ(log_folder_for(""), "/var/root/Library/Logs/CorvendRemote");
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace trov_common::log
