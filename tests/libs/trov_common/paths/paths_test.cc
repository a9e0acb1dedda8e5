/*
 * Checks the paths built for configuration, logs and sockets from the HOME variable, the
 * application name setting and a postfix. Both inputs are process-wide, so the fixture saves them
 * before a test and puts them back afterwards, and tests set the values they depend on.
 */
#include "libs/trov_common/src/paths/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace trov_common::paths {
namespace {

// Sets HOME and the application name for one test and restores both afterwards.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // An unset HOME is kept apart from an empty one, so that TearDown can unset it again.
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    saved_app_ = app_name_setting();
  }
  void TearDown() override {
    if (saved_home_)
      setenv("HOME", saved_home_->c_str(), 1);
    else
      unsetenv("HOME");
    set_app_name_setting(saved_app_);
  }
  std::optional<std::string> saved_home_;
  std::string saved_app_;
};

TEST_F(PathsTest, RootServiceLocations) {
  setenv("HOME", "/var/root", 1);
  EXPECT_EQ(config_path_join(""), "/var/root/Library/Preferences/io.corvend.CorvendRemote");
  EXPECT_EQ(config_file_path(""),
            "/var/root/Library/Preferences/io.corvend.CorvendRemote/CorvendRemote.toml");
  // The postfix goes between the application name and ".toml"; an empty one leaves the plain name.
  EXPECT_EQ(config_file_path("2"),
            "/var/root/Library/Preferences/io.corvend.CorvendRemote/CorvendRemote2.toml");
  EXPECT_EQ(config_file_path("_local"),
            "/var/root/Library/Preferences/io.corvend.CorvendRemote/CorvendRemote_local.toml");
  EXPECT_EQ(log_dir_path(), "/var/root/Library/Logs/CorvendRemote");
}

TEST_F(PathsTest, SpacesAreHyphenatedOnlyInTheConfigFolderName) {
  setenv("HOME", "/Users/a", 1);
  set_app_name_setting("My App");
  EXPECT_EQ(config_file_path("2"), "/Users/a/Library/Preferences/io.corvend.My-App/My App2.toml");
  EXPECT_EQ(log_dir_path(), "/Users/a/Library/Logs/My App");
  EXPECT_EQ(ipc_socket_dir(501, "_service"), "/tmp/My App-service");
}

// ".toml" must be appended, not put in place of an extension: otherwise ".App2" would be taken for
// one and cut off.
TEST_F(PathsTest, DottedAppNameKeepsItsDot) {
  setenv("HOME", "/h", 1);
  set_app_name_setting("My.App");
  EXPECT_EQ(config_file_path("2"), "/h/Library/Preferences/io.corvend.My.App/My.App2.toml");
}

// "Application Support" becomes "Preferences" in the whole path, so a home folder containing that
// name changes too.
TEST_F(PathsTest, ApplicationSupportInHomeIsReplacedToo) {
  setenv("HOME", "/x/Application Support/h", 1);
  EXPECT_EQ(config_path_join("f"),
            "/x/Preferences/h/Library/Preferences/io.corvend.CorvendRemote/f");
}

// "_service" must match exactly, while "_uinput_" matches as a prefix; "_servicex" and "service"
// therefore get the folder of the user id. ipc_socket_path() takes the effective user id itself,
// so its expected value is computed when the test runs.
TEST_F(PathsTest, SocketFolders) {
  struct Case {
    std::string postfix;
    std::string dir;
  } cases[] = {
      {"_service", "/tmp/CorvendRemote-service"},  {"_uinput_", "/tmp/CorvendRemote-service"},
      {"_uinput_1", "/tmp/CorvendRemote-service"}, {"_servicex", "/tmp/CorvendRemote-501"},
      {"service", "/tmp/CorvendRemote-501"},       {"", "/tmp/CorvendRemote-501"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipc_socket_dir(501, c.postfix), c.dir) << c.postfix;
  EXPECT_EQ(ipc_socket_path("_service"), "/tmp/CorvendRemote-service/ipc_service");
  EXPECT_EQ(ipc_socket_path(""), "/tmp/CorvendRemote-" + std::to_string(geteuid()) + "/ipc");
}

// Exactly one slash joins the parts, an empty first part adds none, and an absolute second part
// replaces the first.
TEST(PathJoin, Rules) {
  EXPECT_EQ(path_join("/a", "b"), "/a/b");
  EXPECT_EQ(path_join("/a/", "b"), "/a/b");
  EXPECT_EQ(path_join("", "b"), "b");
  EXPECT_EQ(path_join("/a", "/b"), "/b");
}

}  // namespace
}  // namespace trov_common::paths
