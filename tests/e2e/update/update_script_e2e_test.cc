// The root-update script run as root in a sandbox with its own PID namespace, against the real
// service binary, a fake agent and stand-ins for launchctl and ditto.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/macos/update_script.h"
#include "tests/e2e/harness/sandbox.h"

namespace trov_e2e {
namespace {

constexpr char kApp[] = "/Applications/CorvendRemote.app";
constexpr char kWork[] = "/tmp/.corvend-remote-update-root-e2etest";
constexpr char kDaemonPlist[] = "/Library/LaunchDaemons/io.corvend.remote.service.plist";
constexpr char kAgentPlist[] = "/Library/LaunchAgents/io.corvend.remote.agent.plist";

std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>io.corvend.remote</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// The new bundle's service: the real one, or a stand-in that misbehaves.
enum class NewService { kReal, kNeverReady, kHungWriter };

struct Scenario {
  std::vector<int> uids{501};
  std::vector<int> window_uids;
  NewService service = NewService::kReal;
  bool old_agent_without_socket = false;
  bool wheel_group = true;
  bool failed_update_leftover = false;
  bool staged_owned_by_501 = false;
};

// The facts the driver prints after the script, one "key=value" a line.
struct Outcome {
  std::string report;
  std::string log;
  bool has(const std::string& line) const {
    return ("\n" + report).find("\n" + line + "\n") != std::string::npos;
  }
};

class UpdateScriptTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"/usr/bin/python3", "/usr/bin/unshare", "/usr/bin/pgrep"}) {
      if (!sandbox().exists(tool)) GTEST_SKIP() << tool << " is missing";
    }
  }

  void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    ASSERT_TRUE(sandbox().write_file(path, bytes, mode)) << path;
  }
  void bundle(const std::string& app, const std::string& which, NewService service) {
    ASSERT_TRUE(sandbox().make_dir(app + "/Contents/MacOS"));
    ASSERT_TRUE(sandbox().make_dir(app + "/Contents/Resources"));
    put(app + "/Contents/Info.plist", info_plist(which == "old" ? "1.0" : "2.0"));
    put(app + "/Contents/Resources/which", which + "\n");
    put(app + "/Contents/MacOS/CorvendRemote", *host_fake("agent"), 0755);
    switch (service) {
      case NewService::kReal:
        ASSERT_TRUE(sandbox().install_service(app + "/Contents/MacOS"));
        break;
      case NewService::kNeverReady:
        put(app + "/Contents/MacOS/service",
            "#!/bin/sh\n[ \"$1\" = --write-plists ] && exec /usr/local/libexec/real-service "
            "--write-plists\nexec sleep 100000\n",
            0755);
        break;
      case NewService::kHungWriter:
        put(app + "/Contents/MacOS/service", "#!/bin/sh\nexec sleep 100000\n", 0755);
        break;
    }
  }
  std::optional<std::string> host_fake(const std::string& name) {
    std::ifstream in(std::string(TROV_E2E_SOURCE_DIR) + "/tests/e2e/update/fakes/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Outcome run(const Scenario& s) {
    Outcome outcome;
    std::string group = sandbox().read_file("/etc/group").value_or("");
    if (s.wheel_group) group += "wheel:x:0:\n";
    put("/etc/group", group);
    put("/usr/bin/launchctl", *host_fake("launchctl"), 0755);
    put("/usr/bin/ditto", "#!/bin/sh\nexec cp -a -- \"$1\" \"$2\"\n", 0755);
    EXPECT_TRUE(sandbox().install_binary("/usr/bin/sleep", "/usr/local/libexec", "sleep.real"));
    // Every wait of the script sleeps a tenth of its time here.
    put("/usr/bin/sleep",
        "#!/bin/sh\nexec /usr/local/libexec/sleep.real \"$(awk -v s=\"$1\" "
        "'BEGIN { print s / 10 }')\"\n",
        0755);
    EXPECT_TRUE(sandbox().install_service("/usr/local/libexec"));
    EXPECT_TRUE(sandbox().install_binary(service_binary(), "/usr/local/libexec", "real-service"));

    bundle(kApp, "old", NewService::kReal);
    if (s.old_agent_without_socket)
      put(std::string(kApp) + "/Contents/Resources/no-agent-socket", "");
    auto written = sandbox().run(std::string(kApp) + "/Contents/MacOS/service",
                                 RunOptions::with_args({"--write-plists"}));
    EXPECT_TRUE(written.exited && written.exit_code == 0) << written.err;

    EXPECT_TRUE(sandbox().make_dir(kWork, 0700));
    const std::string staged = std::string(kWork) + "/CorvendRemote.app";
    bundle(staged, "new", s.service);
    put(std::string(kWork) + "/daemon_plist.bak", *sandbox().read_file(kDaemonPlist));
    put(std::string(kWork) + "/agent_plist.bak", *sandbox().read_file(kAgentPlist));
    if (s.failed_update_leftover) {
      EXPECT_TRUE(sandbox().make_dir(std::string(kApp) + ".failed-update"));
      put(std::string(kApp) + ".failed-update/keep", "earlier\n");
    }

    std::string uids;
    for (int uid : s.uids) uids += (uids.empty() ? "" : " ") + std::to_string(uid);
    std::string windows;
    for (int uid : s.window_uids) windows += " " + std::to_string(uid);
    corvend_remote::platform::macos::UpdateScriptValues v;
    v.agent_plist = kAgentPlist;
    v.gui_uids = uids;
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
      EXPECT_EQ(::system(("chown -R 501:501 " + sandbox().host_path(staged)).c_str()), 0);
      // Records the owner of whatever mv moves out of the work folder.
      EXPECT_TRUE(sandbox().install_binary("/usr/bin/mv", "/usr/local/libexec", "mv.real"));
      put("/usr/bin/mv",
          "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in " + std::string(kWork) +
              "/staged.app) stat -c %u:%g -- \"$a\" >> /tmp/mv-sources ;; esac; done\n"
              "exec /usr/local/libexec/mv.real \"$@\"\n",
          0755);
    }

    put("/scenario/run.sh", "uids='" + uids + "'\nwindows='" + windows + "'\n" + R"SH(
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
/bin/bash /tmp/.corvend-remote-update-root-e2etest/corvend_remote_update.sh
echo "exit=$?"
echo "which=$(cat /Applications/CorvendRemote.app/Contents/Resources/which 2>/dev/null)"
for p in bak failed-update; do
  [ -e "/Applications/CorvendRemote.app.$p" ] && echo "left=$p"
done
[ -e /tmp/.corvend-remote-update-root-e2etest ] && echo "work=present"
[ -e /var/root/.corvend-remote-update_failed ] && echo "marker=present"
launchctl print system/io.corvend.remote.service | grep -q 'state = running' && echo "daemon=running"
[ -S /tmp/CorvendRemote-service/ipc_service ] && echo "daemon_socket=present"
for uid in $uids; do
  if [ "$uid" = 0 ]; then t=login/100008; else t=gui/$uid; fi
  launchctl print "$t/io.corvend.remote.agent" | grep -q 'state = running' && echo "agent$uid=running"
done
echo "not_root_wheel=$(find /Applications/CorvendRemote.app \( ! -user 0 -o ! -group 0 \) | wc -l)"
echo "group_or_other_writable=$(find /Applications/CorvendRemote.app -perm /022 | wc -l)"
pgrep -f -- '--write-plists' >/dev/null && echo "writer=running"
cmp -s /Library/LaunchDaemons/io.corvend.remote.service.plist \
  /tmp/.corvend-remote-update-root-e2etest/daemon_plist.bak && echo "daemon_plist=backup"
echo "zombies=$(ps -eo stat= | grep -c '^Z')"
[ -e /tmp/mv-sources ] && echo "mv_sources=$(sort -u /tmp/mv-sources | tr '\n' ' ')"
grep '^asuser' /var/db/launchd-fake/calls.log | sed 's/^/call=/'
exit 0
)SH");
    RunOptions options =
        RunOptions::with_args({"--pid", "--fork", "--mount-proc", "/bin/bash", "/scenario/run.sh"});
    options.timeout = std::chrono::seconds(240);
    auto result = sandbox().run("/usr/bin/unshare", options);
    EXPECT_TRUE(result.exited) << result.start_error << result.err;
    outcome.report = result.out;
    outcome.log =
        sandbox().read_file(std::string(kWork) + "/corvend_remote_root_update.log").value_or("");
    return outcome;
  }
};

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
  EXPECT_TRUE(o.has("agent501=running")) << o.report;
  EXPECT_TRUE(o.has("agent502=running")) << o.report;
  EXPECT_TRUE(o.has("not_root_wheel=0")) << o.report;
  EXPECT_TRUE(o.has("group_or_other_writable=0")) << o.report;
  // Only the user whose window was open gets the application opened again.
  EXPECT_TRUE(o.has("call=asuser 502 open -a /Applications/CorvendRemote.app")) << o.report;
  EXPECT_EQ(o.report.find("call=asuser 501"), std::string::npos) << o.report;
  EXPECT_TRUE(o.has("zombies=0")) << o.report;
}

TEST_F(UpdateScriptTest, AnAgentWithoutItsSocketStopsTheUpdateBeforeTheSwap) {
  Scenario s;
  s.old_agent_without_socket = true;
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("exit=1")) << o.report;
  EXPECT_NE(o.log.find("[root-update] old LaunchAgent readiness check failed before shutdown\n"),
            std::string::npos)
      << o.log;
  EXPECT_TRUE(o.has("which=old")) << o.report;
  EXPECT_TRUE(o.has("marker=present")) << o.report;
  EXPECT_TRUE(o.has("daemon=running")) << o.report;
  EXPECT_TRUE(o.has("work=present")) << o.report;
}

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
  EXPECT_TRUE(o.has("daemon_plist=backup")) << o.report;
  EXPECT_TRUE(o.has("marker=present")) << o.report;
  EXPECT_TRUE(o.has("daemon=running")) << o.report;
  EXPECT_TRUE(o.has("agent501=running")) << o.report;
}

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
  EXPECT_EQ(sandbox().read_file(std::string(kApp) + ".failed-update/keep"), "earlier\n");
  EXPECT_TRUE(o.has("marker=present")) << o.report;
}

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
  EXPECT_TRUE(o.has("mv_sources=0:0 ")) << o.report;
  EXPECT_TRUE(o.has("not_root_wheel=0")) << o.report;
}

TEST_F(UpdateScriptTest, AtTheLoginWindowTheAgentRunsInTheLoginDomain) {
  Scenario s;
  s.uids = {0};
  const Outcome o = run(s);
  EXPECT_TRUE(o.has("exit=0")) << o.report << o.log;
  EXPECT_TRUE(o.has("which=new")) << o.report;
  EXPECT_TRUE(o.has("agent0=running")) << o.report;
}

}  // namespace
}  // namespace trov_e2e
