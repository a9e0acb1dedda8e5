/*
 * Checks fill_update_script, which puts values into a shell script template. One suite starts from
 * good_values(), spoils a single field and expects an error naming that field. The other tests
 * fill the template with the good values, look for exact lines in the result, and hand the script
 * to two shells and a linter that read it without running it.
 */
#include "src/platform/macos/update_script.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "src/platform/process/program.h"

namespace corvend_remote::platform::macos {
namespace {

// The baseline must be accepted as a whole, since the refusal cases blame the one field they
// change. Any new field needs a valid value here, or those cases may fail on the wrong name.
UpdateScriptValues good_values() {
  UpdateScriptValues v;
  v.agent_plist = "/Library/LaunchAgents/io.corvend.remote.agent.plist";
  v.gui_uids = "0 501 502";
  v.agent_label = "io.corvend.remote.agent";
  v.app_name = "CorvendRemote";
  v.daemon_label = "io.corvend.remote.service";
  v.daemon_plist = "/Library/LaunchDaemons/io.corvend.remote.service.plist";
  v.work_dir = "/tmp/.corvend-remote-update-root-Ab12_x";
  v.app_path = "/Applications/CorvendRemote.app";
  // The backup and staging paths are built from work_dir at this moment. A test that later changes
  // work_dir leaves them under the old folder.
  v.daemon_plist_backup = v.work_dir + "/daemon_plist.bak";
  v.agent_plist_backup = v.work_dir + "/agent_plist.bak";
  v.staged_app = v.work_dir + "/CorvendRemote.app";
  return v;
}

// One refusal case: the name expected in the error, the member to overwrite, and the bad text.
// Nothing ties the name to the member, so keep the two in step when adding a case.
struct BadValue {
  const char* field;
  std::string UpdateScriptValues::*member;
  const char* value;
};

class FillRefusesTest : public ::testing::TestWithParam<BadValue> {};

TEST_P(FillRefusesTest, NamesTheValueOfTheWrongForm) {
  UpdateScriptValues v = good_values();
  // The pointer to member picks the field at run time, so one test body serves fields of paths,
  // names, labels and uids alike.
  v.*GetParam().member = GetParam().value;
  auto filled = fill_update_script(v);
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error().message,
            std::string("[root-update] unsafe update script value: ") + GetParam().field);
}

using V = UpdateScriptValues;
// The cases cover relative and empty paths, and characters with a meaning to the shell: quotes,
// blanks, dollar, backquote, semicolon, backslash and newline. Names and labels also refuse a
// slash. The uid list must be numbers with exactly one space between them, so "501  502", a
// leading or trailing space, a tab and "-1" are refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, FillRefusesTest,
    ::testing::Values(
        BadValue{"agent_plist", &V::agent_plist, "Library/LaunchAgents/a.plist"},
        BadValue{"agent_plist", &V::agent_plist, ""},
        BadValue{"daemon_plist", &V::daemon_plist, "/Library/it's.plist"},
        BadValue{"work_dir", &V::work_dir, "/tmp/a b"},
        BadValue{"work_dir", &V::work_dir, "/tmp/$(reboot)"},
        BadValue{"app_path", &V::app_path, "/Applications/A`id`.app"},
        BadValue{"staged_app", &V::staged_app, "/tmp/x\n/y"},
        BadValue{"daemon_plist_backup", &V::daemon_plist_backup, "/tmp/x;y"},
        BadValue{"agent_plist_backup", &V::agent_plist_backup, "/tmp/x\\y"},
        BadValue{"app_name", &V::app_name, "Corvend Remote"},
        BadValue{"app_name", &V::app_name, "a/b"}, BadValue{"app_name", &V::app_name, "a\"b"},
        BadValue{"app_name", &V::app_name, ""},
        BadValue{"agent_label", &V::agent_label, "io.corvend.*"},
        BadValue{"daemon_label", &V::daemon_label, "io/corvend"},
        BadValue{"gui_uids", &V::gui_uids, ""}, BadValue{"gui_uids", &V::gui_uids, "501  502"},
        BadValue{"gui_uids", &V::gui_uids, " 501"}, BadValue{"gui_uids", &V::gui_uids, "501 "},
        BadValue{"gui_uids", &V::gui_uids, "501\t502"}, BadValue{"gui_uids", &V::gui_uids, "-1"},
        BadValue{"gui_uids", &V::gui_uids, "501;id"}));

TEST(FillUpdateScriptTest, PutsEveryValueInAndLeavesNoPlaceholder) {
  const std::string_view tmpl = update_script_template();
  ASSERT_TRUE(tmpl.starts_with("#!/bin/sh\n"));
  auto filled = fill_update_script(good_values());
  ASSERT_TRUE(filled) << filled.error().message;
  // Two opening braces mark a placeholder, so one left over means a value was not put in.
  EXPECT_EQ(filled->find("{{"), std::string::npos);
  const UpdateScriptValues v = good_values();
  // The closing quote and newline are part of the search, so extra text after the value would fail
  // the check.
  EXPECT_NE(filled->find("app_path='/Applications/CorvendRemote.app'\n"), std::string::npos);
  EXPECT_NE(filled->find("work_dir='" + v.work_dir + "'\n"), std::string::npos);
  // The list stands unquoted so that the shell splits it into three rounds: 0, 501 and 502. This
  // is why its form is checked so strictly.
  EXPECT_NE(filled->find("for su_uid in 0 501 502; do"), std::string::npos);
  EXPECT_NE(filled->find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos);
}

bool tool_present(const char* path) { return ::access(path, X_OK) == 0; }

TEST(FillUpdateScriptTest, FilledScriptPassesTheShellsAndTheLinter) {
  // One absent tool skips the whole test, before a temporary file is made.
  for (const char* tool : {"/bin/bash", "/usr/bin/dash", "/usr/bin/shellcheck"}) {
    if (!tool_present(tool)) GTEST_SKIP() << tool << " is not installed (see scripts/packages.txt)";
  }
  auto filled = fill_update_script(good_values());
  ASSERT_TRUE(filled);
  // mkstemp writes the chosen name into this array, so it must be writable and must be filled
  // before the argument lists below copy it.
  char path[] = "/tmp/update-script-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << *filled;

  // With -n the shells only parse the script, so none of its commands run on the test machine. The
  // linter is told to judge it as plain sh, matching the script's first line.
  const struct {
    const char* tool;
    std::vector<std::string> args;
  } checks[] = {{"/bin/bash", {"-n", path}},
                {"/usr/bin/dash", {"-n", path}},
                {"/usr/bin/shellcheck", {"-s", "sh", path}}};
  for (const auto& check : checks) {
    // Both streams are captured so that a failed check prints the tool's own complaints.
    auto run =
        run_program(check.tool, check.args, ProgramLookup::kExactPath, StandardError::kCapture);
    ASSERT_TRUE(run) << check.tool;
    EXPECT_TRUE(run->exited_zero())
        << check.tool << ": " << exit_status_text(run->wait_status) << "\n"
        << run->standard_output << run->standard_error;
  }
  ::unlink(path);
}

}  // namespace
}  // namespace corvend_remote::platform::macos
