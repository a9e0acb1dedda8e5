/*
 * Covers the path from plist template to installed file: customizing the text, the default target
 * paths, and writing the daemon and agent files. Text cases are plain input and output tables. The
 * write tests run in a temporary folder with templates from an in-memory map, so they need neither
 * root nor the real launchd folders. Together they fix the order of work: both templates are
 * checked first, then the daemon file is written, then the agent file.
 */
#include "src/platform/launchd_plists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "src/platform/embedded_resources.h"

namespace corvend_remote::platform {
namespace {

namespace stdfs = std::filesystem;

struct CustomizeCase {
  const char* label;
  std::string text;
  // Without a value the built-in identifier stays in the text.
  std::optional<std::string> bundle_id;
  std::string app_name;
  std::string expected;
};

void PrintTo(const CustomizeCase& c, std::ostream* os) { *os << c.label; }

class CustomizePlistTextTest : public ::testing::TestWithParam<CustomizeCase> {};

TEST_P(CustomizePlistTextTest, AdaptsTheTemplate) {
  const auto& c = GetParam();
  EXPECT_EQ(customize_plist_text(c.text, c.bundle_id, c.app_name), c.expected);
}

// Holds the built-in identifier both as a whole string and as the start of a longer one, to show
// that the longer one is left alone.
const std::string kPair =
    "<string>io.corvend.remote.service</string>\n<string>io.corvend.remote</string>\n";

// The identifier is replaced where it fills a whole <string> element, while the application name
// is replaced wherever it occurs. The identifier goes in first: "com.CorvendRemote.x" is inserted
// and then becomes "com.Other.x". Its XML special characters are escaped, so markup inside an
// identifier stays text and cannot add keys to the plist. An identifier that is not valid UTF-8 is
// ignored. Log paths survive because their lower-case spelling does not match the application
// name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CustomizePlistTextTest,
    ::testing::Values(
        CustomizeCase{"NoBundle", kPair, std::nullopt, "CorvendRemote", kPair},
        CustomizeCase{"BuiltinBundle", kPair, "io.corvend.remote", "CorvendRemote", kPair},
        CustomizeCase{"OtherBundleOnlyTheExactString", kPair, "com.example.remote", "CorvendRemote",
                      "<string>io.corvend.remote.service</string>\n"
                      "<string>com.example.remote</string>\n"},
        CustomizeCase{"EveryOccurrence",
                      "<string>io.corvend.remote</string><string>io.corvend.remote</string>", "b",
                      "CorvendRemote", "<string>b</string><string>b</string>"},
        CustomizeCase{"NotInsideOtherText", "<string>x io.corvend.remote</string>", "b",
                      "CorvendRemote", "<string>x io.corvend.remote</string>"},
        CustomizeCase{"IdentifierEscapedForXml", "<string>io.corvend.remote</string>",
                      "a&b<c>\"d'e", "CorvendRemote",
                      "<string>a&amp;b&lt;c&gt;&quot;d&apos;e</string>"},
        CustomizeCase{"InjectionStaysOneString", "<string>io.corvend.remote</string>",
                      "x</string><key>UserName</key><string>root", "CorvendRemote",
                      "<string>x&lt;/string&gt;&lt;key&gt;UserName&lt;/key&gt;&lt;string&gt;"
                      "root</string>"},
        CustomizeCase{"InvalidUtf8IdentifierSkipped", "<string>io.corvend.remote</string>",
                      "com.\xff", "CorvendRemote", "<string>io.corvend.remote</string>"},
        CustomizeCase{"AppName", "/Applications/CorvendRemote.app/Contents/MacOS/CorvendRemote",
                      std::nullopt, "Other", "/Applications/Other.app/Contents/MacOS/Other"},
        CustomizeCase{"AppNameAlsoInsideTheIdentifier", "<string>io.corvend.remote</string>",
                      "com.CorvendRemote.x", "Other", "<string>com.Other.x</string>"},
        CustomizeCase{"LogPathsKeepTheirNames",
                      "<string>/var/log/corvend_remote_service.err</string>", std::nullopt, "Other",
                      "<string>/var/log/corvend_remote_service.err</string>"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(CustomizePlistTextTest, BuiltInTemplatesStayByteIdenticalOutsideABundle) {
  // The test binary is not inside a bundle and the application name is the built-in one.
  for (const char* name : {"daemon.plist", "agent.plist"}) {
    auto text = find_embedded_resource(name);
    ASSERT_TRUE(text) << name;
    // The omitted arguments take their values from the running program, which is why this result
    // depends on where the test binary lives.
    EXPECT_EQ(customize_plist_text(*text), *text) << name;
  }
}

TEST(LaunchdPlistTargetsTest, UseTheBuiltinBundleId) {
  auto targets = default_launchd_plist_targets();
  EXPECT_EQ(targets.daemon_path, "/Library/LaunchDaemons/io.corvend.remote.service.plist");
  EXPECT_EQ(targets.agent_path, "/Library/LaunchAgents/io.corvend.remote.agent.plist");
}

// Gives each test fresh daemon and agent folders, a changeable set of templates and helpers to
// inspect the result.
class WriteLaunchdPlistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/write-plists-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Two separate folders let a test make one write fail by removing its folder while the other
    // stays usable.
    stdfs::create_directory(dir_ + "/daemons");
    stdfs::create_directory(dir_ + "/agents");
    targets_ = {dir_ + "/daemons/d.plist", dir_ + "/agents/a.plist"};
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // The returned function captures this and hands out views into the strings of resources_, so the
  // fixture must outlive it and an entry must not be changed while its view is in use.
  ResourceLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string_view> {
      auto it = resources_.find(std::string(name));
      if (it == resources_.end()) return std::nullopt;
      return std::string_view(it->second);
    };
  }
  // Returns nullopt for a file that cannot be opened, so a missing file is distinct from an empty
  // one.
  static std::optional<std::string> read(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::string bytes;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) bytes.append(buf, n);
    std::fclose(file);
    return bytes;
  }
  std::size_t entries_in(const std::string& folder) const {
    return static_cast<std::size_t>(
        std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
  }

  std::string dir_;
  LaunchdPlistTargets targets_;
  // The daemon text contains the application name, so it passes through the name replacement; with
  // the built-in name it comes out unchanged.
  std::map<std::string, std::string> resources_{{"daemon.plist", "daemon CorvendRemote\n"},
                                                {"agent.plist", "agent\n"}};
};

// Under umask 077 a file created with mode 0644 would end up as 0600, so the expected mode shows
// that the writer sets permissions regardless of the umask.
TEST_F(WriteLaunchdPlistsTest, WritesBothFilesWithMode0644) {
  ::umask(077);
  auto written = write_launchd_plists(lookup(), targets_);
  ::umask(022);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read(targets_.daemon_path), "daemon CorvendRemote\n");
  EXPECT_EQ(read(targets_.agent_path), "agent\n");
  for (const auto& path : {targets_.daemon_path, targets_.agent_path}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
  }
  // Exactly one entry per folder means that no temporary file was left beside the target.
  EXPECT_EQ(entries_in(dir_ + "/daemons"), 1u);
  EXPECT_EQ(entries_in(dir_ + "/agents"), 1u);
}

struct TemplateFault {
  const char* label;
  const char* name;
  // A value replaces the template's bytes in the map.
  std::optional<std::string> bytes;  // nullopt: removed
  const char* error;
};

void PrintTo(const TemplateFault& c, std::ostream* os) { *os << c.label; }

// Combines the temporary folders of the base fixture with a fault parameter; WithParamInterface is
// used because the base already derives from Test.
class WriteLaunchdPlistsTemplateTest : public WriteLaunchdPlistsTest,
                                       public ::testing::WithParamInterface<TemplateFault> {};

TEST_P(WriteLaunchdPlistsTemplateTest, BadTemplateWritesNothing) {
  if (GetParam().bytes) {
    resources_[GetParam().name] = *GetParam().bytes;
  } else {
    resources_.erase(GetParam().name);
  }
  auto written = write_launchd_plists(lookup(), targets_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, GetParam().error);
  // The daemon folder must be empty even when the agent template is the bad one, so both templates
  // have to be validated before the first write.
  EXPECT_EQ(entries_in(dir_ + "/daemons"), 0u);
  EXPECT_EQ(entries_in(dir_ + "/agents"), 0u);
}

// Two kinds of invalid UTF-8 are used: c3 28 has a lead byte without its continuation byte, and ed
// a0 80 encodes the surrogate U+D800, which UTF-8 forbids. A missing template and an unreadable
// one give different messages.
INSTANTIATE_TEST_SUITE_P(
    Faults, WriteLaunchdPlistsTemplateTest,
    ::testing::Values(TemplateFault{"DaemonMissing", "daemon.plist", std::nullopt,
                                    "daemon.plist not found in embedded resources"},
                      TemplateFault{"AgentMissing", "agent.plist", std::nullopt,
                                    "agent.plist not found in embedded resources"},
                      TemplateFault{"DaemonNotUtf8", "daemon.plist", "bad \xc3\x28",
                                    "Failed to read daemon.plist"},
                      TemplateFault{"AgentNotUtf8", "agent.plist", "bad \xed\xa0\x80",
                                    "Failed to read agent.plist"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// With its folder gone the daemon write fails first, and the agent folder, though usable, must
// stay empty.
TEST_F(WriteLaunchdPlistsTest, DaemonFailureLeavesTheAgentUnattempted) {
  stdfs::remove(dir_ + "/daemons");
  auto written = write_launchd_plists(lookup(), targets_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No such file or directory");
  EXPECT_EQ(entries_in(dir_ + "/agents"), 0u);
}

// The two writes are not one transaction: the daemon file written before the agent failure is
// kept, not rolled back.
TEST_F(WriteLaunchdPlistsTest, AgentFailureKeepsTheNewDaemonFile) {
  stdfs::remove(dir_ + "/agents");
  auto written = write_launchd_plists(lookup(), targets_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No such file or directory");
  EXPECT_EQ(read(targets_.daemon_path), "daemon CorvendRemote\n");
}

TEST_F(WriteLaunchdPlistsTest, StaleTemporaryFileFailsOnceAndIsRemoved) {
  // Must match the temporary name the writer builds: the target path, ".tmp." and the process id.
  // For pid 42 that is "d.plist.tmp.42".
  const std::string stale = targets_.daemon_path + ".tmp." + std::to_string(::getpid());
  std::ofstream(stale) << "left by a crash";
  std::ofstream(targets_.daemon_path) << "previous";
  auto first = write_launchd_plists(lookup(), targets_);
  ASSERT_FALSE(first);
  // The temporary file is created exclusively, so a leftover makes the call fail instead of being
  // overwritten. The failed call still removes it and leaves the previous target untouched.
  EXPECT_EQ(first.error().message, "File exists");
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_EQ(read(targets_.daemon_path), "previous");

  // With the leftover gone, the same call now succeeds and replaces the old contents.
  auto second = write_launchd_plists(lookup(), targets_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(read(targets_.daemon_path), "daemon CorvendRemote\n");
}

}  // namespace
}  // namespace corvend_remote::platform
