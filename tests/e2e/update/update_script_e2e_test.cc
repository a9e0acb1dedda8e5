// The update run as root in sandboxes against the real service binary, a stand-in application
// and stand-ins for launchctl, ditto, hdiutil and PlistBuddy: the root-update script alone, and
// the whole path from a link over HTTPS to the swap.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/macos/update_script.h"
#include "src/platform/process/program.h"
#include "tests/e2e/harness/sandbox.h"
#include "tests/peers/https_file_server.h"
#include "tests/platform/macos/bundle_seal.h"

namespace trov_e2e {
namespace {

constexpr char kApp[] = "/Applications/CorvendRemote.app";
// The shell text in run_scenario() and run() spells this path out, so a change here must be made
// there too. Its prefix is also what the log search in /tmp matches.
constexpr char kWork[] = "/tmp/.corvend-remote-update-root-e2etest";
constexpr char kDaemonPlist[] = "/Library/LaunchDaemons/io.corvend.remote.service.plist";
constexpr char kAgentPlist[] = "/Library/LaunchAgents/io.corvend.remote.agent.plist";

// The version is inserted as it is, without XML escaping, so it must not hold markup characters.
std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>io.corvend.remote</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// A configuration pull answered by the daemon (the reply is cut after its first 30 characters).
constexpr char kPulled[] = "pull=reply {\"t\":\"SyncConfig\",\"c\":[{";

// The new bundle's service: the real one, or a stand-in that misbehaves.
enum class NewService { kReal, kNeverReady, kHungWriter };

// The defaults describe an ordinary update for one logged-in user; a test changes just the fields
// its case is about.
struct Scenario {
  // Users whose agents are loaded before the update. Uid 0 stands for the login window and is
  // loaded with `-S LoginWindow` instead of into a gui domain.
  std::vector<int> uids{501};
  // Users who have an application window open when the update starts.
  std::vector<int> window_uids;
  // Applies to the staged bundle in run(); the old bundle is installed with the real service.
  NewService service = NewService::kReal;
  // Puts the no-agent-socket file into the old bundle, which makes its agent run without
  // listening.
  bool old_agent_without_socket = false;
  // Whether a "wheel" entry with group id 0 is added to the sandbox's /etc/group.
  bool wheel_group = true;
  // Creates a <app>.failed-update folder with a file in it before the update.
  bool failed_update_leftover = false;
  bool staged_owned_by_501 = false;
  bool real_sleep = false;  // otherwise every wait of the script sleeps a tenth
};

// The facts the driver prints after the script, one "key=value" a line.
struct Outcome {
  // Standard output of the run script, including whatever the update itself printed there.
  std::string report;
  std::string err;
  // Text of the root-update log. Empty when the work folder is gone by the end of the run, as
  // after a committed update.
  std::string log;
  // Matches a whole line, so "exit=1" is not found in "exit=10". The newline put in front lets the
  // first line match like the others.
  bool has(const std::string& line) const {
    return ("\n" + report).find("\n" + line + "\n") != std::string::npos;
  }
  // The value of the first "key=value" line; empty when there is none.
  std::string value(const std::string& key) const {
    // The added newline shifts positions by one, so `at` is also where the key starts in `report`
    // itself. For "a=1\nbc=2\n" and key "bc", `at` is 4 and the value starts at 4 + 2 + 1 = 7, the
    // "2".
    const std::size_t at = ("\n" + report).find("\n" + key + "=");
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size() + 1;
    return report.substr(start, report.find('\n', start) - start);
  }
};

class UpdateScenarioTest : public SandboxTest {
 protected:
  // The checks run after the base has built the sandbox, since they look for the tools inside it.
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp. Without this test
    // the code below would use a sandbox that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"/usr/bin/python3", "/usr/bin/pgrep"}) {
      if (!sandbox().exists(tool)) GTEST_SKIP() << tool << " is missing";
    }
  }

  // A failed assertion here returns from this helper alone: the test is marked as failed, but its
  // caller carries on.
  void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    ASSERT_TRUE(sandbox().write_file(path, bytes, mode)) << path;
  }
  // Builds a bundle at `app` in the sandbox. When `which` is "old" the version is 1.0 and the
  // `version` argument is ignored.
  void bundle(const std::string& app, const std::string& which, NewService service,
              const std::string& version = "2.0") {
    ASSERT_TRUE(sandbox().make_dir(app + "/Contents/MacOS"));
    ASSERT_TRUE(sandbox().make_dir(app + "/Contents/Resources"));
    put(app + "/Contents/Info.plist", info_plist(which == "old" ? "1.0" : version));
    // This file is how the report tells which bundle is in place after the update ("which=old" or
    // "which=new").
    put(app + "/Contents/Resources/which", which + "\n");
    ASSERT_TRUE(
        sandbox().install_binary(TROV_E2E_FAKE_APP, app + "/Contents/MacOS", "CorvendRemote"));
    switch (service) {
      case NewService::kReal:
        ASSERT_TRUE(sandbox().install_service(app + "/Contents/MacOS"));
        break;
      // Writing the plists is passed on to the real service, so the update gets past that step.
      // Any other start just sleeps and never opens the daemon's socket. It needs the real-service
      // copy that prepare_machine() installs.
      case NewService::kNeverReady:
        put(app + "/Contents/MacOS/service",
            "#!/bin/sh\n[ \"$1\" = --write-plists ] && exec /usr/local/libexec/real-service "
            "--write-plists\nexec sleep 100000\n",
            0755);
        break;
      // Sleeps whatever its arguments, so `--write-plists` does not return. Even with the waits
      // cut to a tenth, 100000 becomes 10000 seconds, far beyond the 280-second limit of the run.
      case NewService::kHungWriter:
        put(app + "/Contents/MacOS/service", "#!/bin/sh\nexec sleep 100000\n", 0755);
        break;
    }
  }
  static std::string host_fake(const std::string& name) {
    std::ifstream in(std::string(TROV_E2E_SOURCE_DIR) + "/tests/e2e/update/fakes/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Joins the uids with single spaces: {501, 502} gives "501 502", an empty list gives "". Both
  // the update script and the run script's loops take this form.
  static std::string uid_text(const std::vector<int>& uids) {
    std::string text;
    for (int uid : uids) text += (text.empty() ? "" : " ") + std::to_string(uid);
    return text;
  }

  // The machine before an update: stand-ins for the platform's tools, the old bundle installed
  // and its job definitions written by its own service.
  void prepare_machine(const Scenario& s) {
    std::string group = sandbox().read_file("/etc/group").value_or("");
    if (s.wheel_group) group += "wheel:x:0:\n";
    put("/etc/group", group);
    put("/usr/bin/launchctl", host_fake("launchctl"), 0755);
    // `cp -a` keeps modes, owners and symlinks, so the copied bundle has the attributes of its
    // source.
    put("/usr/bin/ditto", "#!/bin/sh\nexec cp -a -- \"$1\" \"$2\"\n", 0755);
    EXPECT_TRUE(sandbox().install_binary("/usr/bin/sleep", "/usr/local/libexec", "sleep.real"));
    if (!s.real_sleep) {
      // Divides the requested time by ten with awk, so `sleep 5` lasts half a second.
      put("/usr/bin/sleep",
          "#!/bin/sh\nexec /usr/local/libexec/sleep.real \"$(awk -v s=\"$1\" "
          "'BEGIN { print s / 10 }')\"\n",
          0755);
    }
    EXPECT_TRUE(sandbox().install_binary(service_binary(), "/usr/local/libexec", "real-service"));

    // The bundle must be in place before its service can write the job definitions below.
    bundle(kApp, "old", NewService::kReal);
    if (s.old_agent_without_socket)
      put(std::string(kApp) + "/Contents/Resources/no-agent-socket", "");
    auto written = sandbox().run(std::string(kApp) + "/Contents/MacOS/service",
                                 RunOptions::with_args({"--write-plists"}));
    EXPECT_TRUE(written.exited && written.exit_code == 0) << written.err;
    // Copies kept outside the work folder, as the baseline for "plists=unchanged".
    put("/scenario/daemon_plist.orig", *sandbox().read_file(kDaemonPlist));
    put("/scenario/agent_plist.orig", *sandbox().read_file(kAgentPlist));
    if (s.failed_update_leftover) {
      EXPECT_TRUE(sandbox().make_dir(std::string(kApp) + ".failed-update"));
      put(std::string(kApp) + ".failed-update/keep", "earlier\n");
    }
  }

  // Starts the old daemon and agents (and the windows), runs `update` in the sandbox's shell,
  // then reports what the machine looks like.
  Outcome run_scenario(const Scenario& s, const std::string& update) {
    std::string windows;
    // The text starts with a space, as in " 502"; the shell's unquoted loop over it drops that.
    for (int uid : s.window_uids) windows += " " + std::to_string(uid);
    put("/scenario/run.sh", "uids='" + uid_text(s.uids) + "'\nwindows='" + windows + "'\n" +
                                R"SH(
launchctl load -w /Library/LaunchDaemons/io.corvend.remote.service.plist
for uid in $uids; do
  if [ "$uid" = 0 ]; then
    launchctl load -w -S LoginWindow /Library/LaunchAgents/io.corvend.remote.agent.plist
  else
    launchctl bootstrap "gui/$uid" /Library/LaunchAgents/io.corvend.remote.agent.plist
  fi
done
for uid in $windows; do
  setpriv --reuid "$uid" --regid "$uid" --clear-groups \
    /Applications/CorvendRemote.app/Contents/MacOS/CorvendRemote >/dev/null 2>&1 &
done
for i in $(seq 1 100); do
  ready=1
  [ -S /tmp/CorvendRemote-service/ipc_service ] || ready=0
  for uid in $uids; do [ -S "/tmp/CorvendRemote-$uid/ipc" ] || ready=0; done
  [ "$ready" = 1 ] && break
  /usr/local/libexec/sleep.real 0.1
done
echo "before=$ready"
echo "daemon_pid_before=$(cat /tmp/CorvendRemote-service/ipc_service.pid)"
)SH" + update + R"SH(
echo "which=$(cat /Applications/CorvendRemote.app/Contents/Resources/which 2>/dev/null)"
for p in bak failed-update; do
  [ -e "/Applications/CorvendRemote.app.$p" ] && echo "left=$p"
done
[ -e /tmp/.corvend-remote-update-root-e2etest ] && echo "work=present"
for kind in update-root download mount; do
  echo "${kind}_dirs=$(find /tmp -maxdepth 1 -name ".corvend-remote-$kind-*" | wc -l)"
done
echo "image_mounts=$(grep -c corvend-remote-mount /proc/mounts)"
[ -e /var/root/.corvend-remote-update_failed ] && echo "marker=present"
launchctl print system/io.corvend.remote.service | grep -q 'state = running' && echo "daemon=running"
[ -S /tmp/CorvendRemote-service/ipc_service ] && echo "daemon_socket=present"
# The job runs the daemon under "sh -c"; the daemon names itself in its pid file.
pid=$(cat /tmp/CorvendRemote-service/ipc_service.pid 2>/dev/null)
echo "daemon_pid=$pid"
[ -n "$pid" ] && echo "daemon_exe=$(readlink "/proc/$pid/exe")"
echo "stops=$(grep -c -e '^bootout' -e '^unload' /var/db/launchd-fake/calls.log)"
echo "pull=$(/Applications/CorvendRemote.app/Contents/MacOS/CorvendRemote pull 2>&1 | cut -c1-30)"
for uid in $uids; do
  if [ "$uid" = 0 ]; then t=login/100008; else t=gui/$uid; fi
  launchctl print "$t/io.corvend.remote.agent" | grep -q 'state = running' && echo "agent$uid=running"
done
echo "not_root_wheel=$(find /Applications/CorvendRemote.app \( ! -user 0 -o ! -group 0 \) | wc -l)"
echo "group_or_other_writable=$(find /Applications/CorvendRemote.app -perm /022 | wc -l)"
pgrep -f -- '--write-plists' >/dev/null && echo "writer=running"
cmp -s /Library/LaunchDaemons/io.corvend.remote.service.plist \
  /tmp/.corvend-remote-update-root-e2etest/daemon_plist.bak && echo "daemon_plist=backup"
cmp -s /Library/LaunchDaemons/io.corvend.remote.service.plist /scenario/daemon_plist.orig &&
  cmp -s /Library/LaunchAgents/io.corvend.remote.agent.plist /scenario/agent_plist.orig &&
  echo "plists=unchanged"
echo "zombies=$(ps -eo stat= | grep -c '^Z')"
[ -e /tmp/mv-sources ] && echo "mv_sources=$(sort -u /tmp/mv-sources | tr '\n' ' ')"
grep '^asuser' /var/db/launchd-fake/calls.log | sed 's/^/call=/'
exit 0
)SH");
    RunOptions options = RunOptions::with_args({"/scenario/run.sh"});
    // Covers the whole script. In the path tests the startup poll may sleep for 10 s and the wait
    // for the detached script for 200 s, which still leaves 70 s for the rest.
    options.timeout = std::chrono::seconds(280);
    auto result = sandbox().run("/bin/bash", options);
    // Only a run that ended by itself is required here. The update's own status is the "exit="
    // line, which the caller's text prints.
    EXPECT_TRUE(result.exited) << result.start_error << result.err;
    Outcome outcome;
    outcome.report = result.out;
    outcome.err = result.err;
    // Searches by prefix because only UpdateScriptTest uses the fixed work folder name. The logs
    // of several matching folders are joined.
    for (const std::string& name : sandbox().list_dir("/tmp")) {
      if (name.starts_with(".corvend-remote-update-root-")) {
        outcome.log +=
            sandbox().read_file("/tmp/" + name + "/corvend_remote_root_update.log").value_or("");
      }
    }
    return outcome;
  }
};

// The script alone, on a staged bundle and backups laid out as the installer leaves them.
class UpdateScriptTest : public UpdateScenarioTest {
 protected:
  // Prepares the machine first, since the backups below are read from the plists that the old
  // service writes there.
  Outcome run(const Scenario& s) {
    prepare_machine(s);
    EXPECT_TRUE(sandbox().make_dir(kWork, 0700));
    const std::string staged = std::string(kWork) + "/CorvendRemote.app";
    bundle(staged, "new", s.service);
    put(std::string(kWork) + "/daemon_plist.bak", *sandbox().read_file(kDaemonPlist));
    put(std::string(kWork) + "/agent_plist.bak", *sandbox().read_file(kAgentPlist));

    corvend_remote::platform::macos::UpdateScriptValues v;
    v.agent_plist = kAgentPlist;
    // The same users whose agents the run script loads, so the update looks after exactly the
    // agents that were started.
    v.gui_uids = uid_text(s.uids);
    v.agent_label = "io.corvend.remote.agent";
    v.app_name = "CorvendRemote";
    v.daemon_label = "io.corvend.remote.service";
    v.daemon_plist = kDaemonPlist;
    v.work_dir = kWork;
    v.app_path = kApp;
    v.daemon_plist_backup = std::string(kWork) + "/daemon_plist.bak";
    v.agent_plist_backup = std::string(kWork) + "/agent_plist.bak";
    v.staged_app = staged;
    auto script = corvend_remote::platform::macos::fill_update_script(v);
    EXPECT_TRUE(script);
    put(std::string(kWork) + "/corvend_remote_update.sh", *script, 0755);
    if (s.staged_owned_by_501) {
      // chown runs in the test process on the host path of the bundle. The ids are numeric, so no
      // account 501 has to exist.
      EXPECT_EQ(::system(("chown -R 501:501 " + sandbox().host_path(staged)).c_str()), 0);
      // Records the owner of whatever mv moves out of the work folder.
      EXPECT_TRUE(sandbox().install_binary("/usr/bin/mv", "/usr/local/libexec", "mv.real"));
      // Looks for an argument equal to staged.app in the work folder and notes its owner before
      // handing over to the real mv, so what is recorded is the owner at the moment of the move.
      put("/usr/bin/mv",
          "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in " + std::string(kWork) +
              "/staged.app) stat -c %u:%g -- \"$a\" >> /tmp/mv-sources ;; esac; done\n"
              "exec /usr/local/libexec/mv.real \"$@\"\n",
          0755);
    }
    // The echo must directly follow the script, as a command in between would replace $?.
    return run_scenario(
        s,
        "/bin/bash /tmp/.corvend-remote-update-root-e2etest/corvend_remote_update.sh\n"
        "echo \"exit=$?\"\n");
  }
};

// Two users have agents but only 502 has a window, so restarting agents and reopening the
// application can be told apart.
TEST_F(UpdateScriptTest, CommitsTheNewBundleAndRestartsTheDaemonAndAgent) {
  Scenario s;
  s.uids = {501, 502};
  s.window_uids = {502};
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("before=1")) << o.report;
  EXPECT_TRUE(o.has("exit=0")) << o.report << o.log;
  EXPECT_TRUE(o.has("which=new")) << o.report;
  EXPECT_FALSE(o.has("left=bak")) << o.report;
  EXPECT_FALSE(o.has("work=present")) << o.report;
  EXPECT_FALSE(o.has("marker=present")) << o.report;
  EXPECT_TRUE(o.has("daemon=running")) << o.report;
  EXPECT_TRUE(o.has("daemon_socket=present")) << o.report;
  // The new daemon runs from the swapped-in bundle and answers a configuration pull.
  EXPECT_TRUE(o.has("daemon_exe=/Applications/CorvendRemote.app/Contents/MacOS/service"))
      << o.report;
  EXPECT_TRUE(o.has(kPulled)) << o.report;
  EXPECT_TRUE(o.has("agent501=running")) << o.report;
  EXPECT_TRUE(o.has("agent502=running")) << o.report;
  EXPECT_TRUE(o.has("not_root_wheel=0")) << o.report;
  EXPECT_TRUE(o.has("group_or_other_writable=0")) << o.report;
  // Only the user whose window was open gets the application opened again.
  EXPECT_TRUE(o.has("call=asuser 502 open -a /Applications/CorvendRemote.app")) << o.report;
  // Searches the text and not a whole line, so that a call for user 501 is caught whatever command
  // follows the uid.
  EXPECT_EQ(o.report.find("call=asuser 501"), std::string::npos) << o.report;
  EXPECT_TRUE(o.has("zombies=0")) << o.report;
}

// The missing agent socket keeps the startup poll from succeeding, so it uses up its 100 rounds
// and the update starts with before=0.
TEST_F(UpdateScriptTest, AnAgentWithoutItsSocketStopsTheUpdateBeforeTheSwap) {
  Scenario s;
  s.old_agent_without_socket = true;
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("exit=1")) << o.report;
  // The log can be read because the work folder is still there, which the last check of this test
  // confirms.
  EXPECT_NE(o.log.find("[root-update] old LaunchAgent readiness check failed before shutdown\n"),
            std::string::npos)
      << o.log;
  EXPECT_TRUE(o.has("which=old")) << o.report;
  EXPECT_TRUE(o.has("marker=present")) << o.report;
  EXPECT_TRUE(o.has("daemon=running")) << o.report;
  EXPECT_TRUE(o.has("work=present")) << o.report;
}

// The new service writes its plists but never opens its socket, so the failure comes after the
// swap and the old bundle has to be brought back.
TEST_F(UpdateScriptTest, ADaemonThatNeverGetsReadyIsRolledBack) {
  Scenario s;
  s.service = NewService::kNeverReady;
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("exit=1")) << o.report;
  EXPECT_NE(o.log.find("[root-update] CRITICAL: daemon failed readiness check, restoring\n"),
            std::string::npos)
      << o.log;
  EXPECT_NE(o.log.find("[root-update] Rollback daemon and agents verified healthy\n"),
            std::string::npos)
      << o.log;
  EXPECT_TRUE(o.has("which=old")) << o.report;
  EXPECT_FALSE(o.has("left=bak")) << o.report;
  EXPECT_FALSE(o.has("left=failed-update")) << o.report;
  // Compares with the backup in the work folder, so it also needs that folder to have survived.
  // The next check compares both plists with the copies in /scenario instead.
  EXPECT_TRUE(o.has("daemon_plist=backup")) << o.report;
  EXPECT_TRUE(o.has("plists=unchanged")) << o.report;
  EXPECT_TRUE(o.has("marker=present")) << o.report;
  EXPECT_TRUE(o.has("daemon=running")) << o.report;
  EXPECT_TRUE(o.has(kPulled)) << o.report;  // the old daemon, restored
  EXPECT_TRUE(o.has("agent501=running")) << o.report;
}

// Fails one step earlier than the never-ready daemon: the writer itself hangs, so the logged
// reason is the plists and not readiness.
TEST_F(UpdateScriptTest, AHungPlistWriterIsEndedAndTheUpdateRolledBack) {
  Scenario s;
  s.service = NewService::kHungWriter;
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("exit=1")) << o.report;
  EXPECT_NE(o.log.find("[root-update] CRITICAL: new binary failed to write plists\n"),
            std::string::npos)
      << o.log;
  EXPECT_FALSE(o.has("writer=running")) << o.report;
  EXPECT_TRUE(o.has("which=old")) << o.report;
  EXPECT_TRUE(o.has("daemon=running")) << o.report;
}

// Combines a failing daemon with an occupied <app>.failed-update path, so the rollback cannot
// finish and the old bundle must survive elsewhere.
TEST_F(UpdateScriptTest, ABlockedFailedUpdatePathLosesNothing) {
  Scenario s;
  s.service = NewService::kNeverReady;
  s.failed_update_leftover = true;
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("exit=1")) << o.report;
  EXPECT_NE(o.log.find("[root-update] CRITICAL: could not vacate failed bundle safely\n"),
            std::string::npos)
      << o.log;
  EXPECT_NE(o.log.find("[root-update] CRITICAL: rollback restoration failed\n"), std::string::npos)
      << o.log;
  // The new bundle stays installed, the old one in its backup, the leftover untouched.
  EXPECT_TRUE(o.has("which=new")) << o.report;
  EXPECT_TRUE(o.has("left=bak")) << o.report;
  EXPECT_TRUE(o.has("left=failed-update")) << o.report;
  // Read directly after the run, as the sandbox stays mounted until TearDown. The content shows
  // that the folder is the earlier one and was not replaced.
  EXPECT_EQ(sandbox().read_file(std::string(kApp) + ".failed-update/keep"), "earlier\n");
  EXPECT_TRUE(o.has("marker=present")) << o.report;
}

// The refusal comes while the staged bundle is validated, so the old daemon and agent must still
// be running.
TEST_F(UpdateScriptTest, WithoutAWheelGroupNothingIsSwapped) {
  Scenario s;
  s.wheel_group = false;
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("exit=1")) << o.report;
  EXPECT_NE(o.log.find("[root-update] staged bundle validation failed, aborting\n"),
            std::string::npos)
      << o.log;
  EXPECT_TRUE(o.has("which=old")) << o.report;
  EXPECT_TRUE(o.has("daemon=running")) << o.report;
  EXPECT_TRUE(o.has("agent501=running")) << o.report;
}

TEST_F(UpdateScriptTest, AStagedBundleOwnedByAUserIsRootOwnedBeforeItMoves) {
  Scenario s;
  s.staged_owned_by_501 = true;
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("exit=0")) << o.report << o.log;
  // The report sorts the owners, drops repeats and turns each newline into a space, hence the
  // trailing one. A second owner would make the line "0:0 501:501 " and fail the match.
  EXPECT_TRUE(o.has("mv_sources=0:0 ")) << o.report;
  EXPECT_TRUE(o.has("not_root_wheel=0")) << o.report;
}

// For uid 0 the report asks launchctl about login/100008 instead of gui/0, so agent0=running shows
// that the agent came back in the login domain.
TEST_F(UpdateScriptTest, AtTheLoginWindowTheAgentRunsInTheLoginDomain) {
  Scenario s;
  s.uids = {0};
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("exit=0")) << o.report << o.log;
  EXPECT_TRUE(o.has("which=new")) << o.report;
  EXPECT_TRUE(o.has("agent0=running")) << o.report;
}

// The whole path with the production defaults: a driver in the sandbox's network namespace
// downloads the release a link names and launches the script. The code host resolves to
// loopback through the sandbox's /etc/hosts, where the HTTPS server listens on port 443 with a
// certificate of a per-run CA that is added to the sandbox's system trust bundle. The gate asks
// the login window's agent (uid 0, the console's owner here).
class UpdatePathTest : public UpdateScenarioTest {
 protected:
  // A network namespace lets the peer take port 443 without clashing with a server on the host.
  SandboxOptions sandbox_options() const override {
    SandboxOptions options;
    options.network_namespace = true;
    return options;
  }

  void SetUp() override {
    UpdateScenarioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The image is mounted through a loop device, and the sandbox's /dev is the host's, so
    // checking on the host is enough.
    if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control here";
    if (!sandbox().exists("/sbin/mkfs.ext4")) GTEST_SKIP() << "/sbin/mkfs.ext4 is missing";
    ASSERT_TRUE(sandbox().make_dir("/srv/peer"));
    {
      // The server is created inside this scope so that its listening socket belongs to the
      // sandbox's network. It keeps listening there after the scope ends.
      auto scope = sandbox().enter_network_namespace();
      ASSERT_TRUE(scope) << scope.error().message;
      server_ = std::make_unique<corvend_remote::testing::HttpsFileServer>(
          sandbox().host_path("/srv/peer"), std::vector<std::string>{"corvend.io"}, 443);
    }
    if (!server_->ok()) GTEST_SKIP() << "HTTPS peer unavailable: " << server_->error();
    // Appended to the existing entries, so localhost and the like still resolve.
    put("/etc/hosts", sandbox().read_file("/etc/hosts").value_or("") + "127.0.0.1 corvend.io\n");
    const std::string bundle_file = "/etc/ssl/certs/ca-certificates.crt";
    // ca_file() is opened as a host path, while the bundle it is added to is the sandbox's own
    // copy.
    std::ifstream ca(server_->ca_file());
    std::stringstream ca_text;
    ca_text << ca.rdbuf();
    put(bundle_file, sandbox().read_file(bundle_file).value_or("") + ca_text.str());
    put("/usr/bin/hdiutil", host_fake("hdiutil"), 0755);
    put("/usr/libexec/PlistBuddy", host_fake("PlistBuddy"), 0755);
    ASSERT_TRUE(
        sandbox().install_binary(TROV_E2E_UPDATE_DRIVER, "/usr/local/libexec", "update_driver"));
  }
  void TearDown() override {
    // The server goes first, as it serves a folder inside the sandbox that the base then unmounts.
    // After a skipped SetUp it is null and the reset does nothing.
    server_.reset();
    UpdateScenarioTest::TearDown();
  }

  // The version appears in both the folder and the file name. The served route and the expected
  // requests share this helper, so they cannot drift apart.
  static std::string image_path(const std::string& version) {
    return "/pallidor/pallidor/releases/download/" + version + "/corvend-remote-" + version +
           "-aarch64.dmg";
  }

  // Serves, for the link's version, an image of a sealed new bundle of `bundle_version`;
  // `tamper` changes a sealed file afterwards.
  void serve_release(const std::string& link_version, const std::string& bundle_version,
                     bool tamper) {
    // What lies in /srv/tree becomes the root of the image, so the bundle sits at its top level.
    const std::string app = "/srv/tree/CorvendRemote.app";
    bundle(app, "new", NewService::kReal, bundle_version);
    // Sealed once the bundle is complete, since a later change to a sealed file breaks the seal,
    // which is what `tamper` does next.
    ASSERT_EQ(corvend_remote::platform::macos::testing::seal_bundle(sandbox().host_path(app)), "");
    if (tamper) put(app + "/Contents/Resources/which", "newer\n");
    std::uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox().host_path(app))) {
      if (e.is_regular_file()) bytes += e.file_size();
    }
    const std::string image = sandbox().host_path("/srv/release.img");
    // `-d` fills the file system from a folder, so the image is made without mounting it. Its size
    // is the content in whole MiB plus a quarter plus 16: 10,500,000 bytes give 10, then 50 / 4 =
    // 12, then 28M. The margin covers the rounding down and the file system's own structures.
    auto made = corvend_remote::platform::run_program(
        "/sbin/mkfs.ext4",
        {"-q", "-F", "-d", sandbox().host_path("/srv/tree"), image,
         std::to_string(bytes / (1 << 20) * 5 / 4 + 16) + "M"},
        corvend_remote::platform::ProgramLookup::kExactPath,
        corvend_remote::platform::StandardError::kCapture);
    ASSERT_TRUE(made && made->exited_zero())
        << (made ? made->standard_error : made.error().message);
    // The route follows the link's version while the bundle inside carries `bundle_version`, which
    // is how a mismatch is staged.
    server_->set_routes("{\"" + image_path(link_version) + "\": {\"status\": 200, \"file\": \"" +
                        image + "\"}}");
  }

  Outcome run_path(const Scenario& s, const std::string& version) {
    prepare_machine(s);
    // The driver returns once the script is launched, so its "result=" line says nothing about the
    // swap. The loop polls up to 1000 times at 0.2 s, about 200 s, and "script=running" appears
    // only if the script is still there afterwards. There is no "exit=" line on this path.
    Outcome o = run_scenario(s, R"SH(
/usr/local/libexec/update_driver https://corvend.io/pallidor/pallidor/releases/tag/)SH" +
                                    version + R"SH( 2>/scenario/driver.err
# The script runs on detached; wait for it.
for i in $(seq 1 1000); do
  pgrep -f corvend_remote_update.sh >/dev/null || break
  /usr/local/libexec/sleep.real 0.2
done
pgrep -f corvend_remote_update.sh >/dev/null && echo "script=running"
)SH");
    // The driver's log records go to a file of their own and are added here for failure messages.
    o.err += sandbox().read_file("/scenario/driver.err").value_or("");
    return o;
  }

  // Created in SetUp and not with the fixture, because it must start inside the sandbox's network
  // namespace.
  std::unique_ptr<corvend_remote::testing::HttpsFileServer> server_;
};

TEST_F(UpdatePathTest, ALinkReachesACommittedSwap) {
  Scenario s;
  s.uids = {0};
  s.real_sleep = true;  // the one run with the script's own timing
  serve_release("2.0", "2.0", false);
  const Outcome o = run_path(s, "2.0");
  EXPECT_TRUE(o.has("before=1")) << o.report;
  EXPECT_TRUE(o.has("result=ok")) << o.report << o.err;
  EXPECT_FALSE(o.has("script=running")) << o.report;
  EXPECT_TRUE(o.has("which=new")) << o.report << o.log;
  EXPECT_FALSE(o.has("left=bak")) << o.report;
  // Nothing temporary may remain after a commit: no work, download or mount folders and no mounted
  // image.
  for (const char* gone :
       {"update-root_dirs=0", "download_dirs=0", "mount_dirs=0", "image_mounts=0",
        "not_root_wheel=0", "group_or_other_writable=0", "zombies=0"}) {
    EXPECT_TRUE(o.has(gone)) << gone << "\n" << o.report;
  }
  EXPECT_FALSE(o.has("marker=present")) << o.report;
  EXPECT_TRUE(o.has("daemon=running")) << o.report;
  // A different pid shows that the daemon was really restarted and that the old one did not just
  // keep running.
  EXPECT_NE(o.value("daemon_pid"), o.value("daemon_pid_before")) << o.report;
  EXPECT_TRUE(o.has("daemon_exe=/Applications/CorvendRemote.app/Contents/MacOS/service"))
      << o.report;
  EXPECT_TRUE(o.has(kPulled)) << o.report;
  EXPECT_TRUE(o.has("agent0=running")) << o.report;
  // A probe first, as nothing was remembered for the host, then the download.
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{"HEAD corvend.io " + image_path("2.0"),
                                                           "GET corvend.io " + image_path("2.0")}));
}

// One release that must be refused after its download, with the reason the driver should give.
struct Refusal {
  const char* name;
  // Chooses the link and the served path, and so the version the update expects.
  const char* link_version;
  // Written into the served bundle's Info.plist.
  const char* bundle_version;
  bool tamper;
  const char* result;  // the start of the driver's result
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the struct's
// raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class UpdatePathRefusalTest : public UpdatePathTest,
                              public ::testing::WithParamInterface<Refusal> {};

// The refusal must come before any job is stopped, so besides the old bundle the test expects no
// stop calls and the same daemon pid as before.
TEST_P(UpdatePathRefusalTest, ChangesNothing) {
  Scenario s;
  s.uids = {0};
  serve_release(GetParam().link_version, GetParam().bundle_version, GetParam().tamper);
  const Outcome o = run_path(s, GetParam().link_version);
  EXPECT_TRUE(o.has("before=1")) << o.report;
  EXPECT_TRUE(o.value("result").starts_with(GetParam().result)) << o.report << o.err;
  // The HEAD probe and the GET, so the refusal is about the content and not a failed request.
  EXPECT_EQ(server_->requests().size(), 2u);  // it was downloaded
  EXPECT_TRUE(o.has("which=old")) << o.report;
  for (const char* same : {"update-root_dirs=0", "download_dirs=0", "mount_dirs=0",
                           "image_mounts=0", "plists=unchanged", "stops=0", "zombies=0"}) {
    EXPECT_TRUE(o.has(same)) << same << "\n" << o.report;
  }
  EXPECT_FALSE(o.has("left=bak")) << o.report;
  EXPECT_FALSE(o.has("marker=present")) << o.report;
  // The before=1 check above matters here: it shows that the daemon was up, so this does not
  // merely compare two empty values.
  EXPECT_EQ(o.value("daemon_pid"), o.value("daemon_pid_before")) << o.report;
  EXPECT_TRUE(o.has(kPulled)) << o.report;
  EXPECT_TRUE(o.has("agent0=running")) << o.report;
}

// The first case asks for 2.1 and is served 2.0. The second has matching versions, so only the
// changed file can cause its refusal. The last argument makes each `name` part of the test's name,
// so names must be unique and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Releases, UpdatePathRefusalTest,
    ::testing::Values(
        Refusal{"VersionMismatch", "2.1", "2.0", false,
                "[root-update] staged bundle version mismatch: expected \"2.1\", found \"2.0\""},
        Refusal{"TamperedSeal", "2.0", "2.0", true,
                "[root-update] staged bundle signature check failed: "}),
    [](const auto& refusal) { return std::string(refusal.param.name); });

}  // namespace
}  // namespace trov_e2e
