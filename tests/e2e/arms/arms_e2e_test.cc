// The dispatcher's arms served by `arm_server` as a whole program on the main channel, and the
// daemon's refusal of them on "_service".

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_json.h"
#include "tests/e2e/daemon/daemon_test_env.h"
#include "tests/e2e/harness/sandbox.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace trov_e2e {
namespace {

namespace ipc = corvend_remote::ipc;
using namespace std::chrono_literals;

constexpr char kToolDir[] = "/opt/arms";
constexpr char kMainDir[] = "/tmp/CorvendRemote-0";
constexpr char kMainSocket[] = "/tmp/CorvendRemote-0/ipc";
constexpr char kLaunchMarker[] = "/tmp/launched";
// The fixture puts a small script at this path, and the script adds a line to kLaunchMarker, so a
// launch can be seen as a file.
constexpr char kAppExecutable[] = "/Applications/CorvendRemote.app/Contents/MacOS/CorvendRemote";

std::string json(const ipc::Data& message) { return ipc::data_to_json(message); }

// The probes that an option change may start aim at public hosts: this process and every
// program it starts get a network namespace of their own, with no way out.
void isolate_network_once() {
  // A local static runs the call once per process, and later tests stay in the same namespace. It
  // acts on the calling thread and on what that thread starts afterwards, so it has to come before
  // the first spawn.
  static const bool isolated = ::unshare(CLONE_NEWNET) == 0;
  // The result is kept, so after a failed attempt each later test reports the failure as well.
  ASSERT_TRUE(isolated) << "cannot make a network namespace";
}

class ArmServerTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the installation below would go on with a sandbox that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    isolate_network_once();
    ASSERT_TRUE(sandbox().make_dir(kToolDir));
    auto server = sandbox().install_binary(TROV_E2E_ARM_SERVER, kToolDir, "arm_server");
    ASSERT_TRUE(server) << server.error().message;
    server_ = *server;
    auto client = sandbox().install_binary(TROV_E2E_IPC_CLIENT, kToolDir, "ipc_client");
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
    // The launcher's target records that it ran.
    ASSERT_TRUE(sandbox().make_dir("/Applications/CorvendRemote.app/Contents/MacOS"));
    ASSERT_TRUE(sandbox().write_file(
        kAppExecutable, std::string("#!/bin/sh\necho launched >> ") + kLaunchMarker + "\n", 0755));
  }

  // Starts arm_server and waits until its socket is there.
  Process start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunOptions options = RunOptions::with_args(std::move(args));
    options.env = std::move(env);
    auto process = sandbox().spawn(server_, options);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(process) << process.error().message;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls for at most 20 seconds. The server presses its keys before it begins to serve, so once
    // the socket is there those keys are already down.
    while (!sandbox().exists(kMainSocket) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(sandbox().exists(kMainSocket)) << process->err_so_far();
    return std::move(*process);
  }

  // The actions are carried out in the order given and each reports on its own output line, which
  // the tests compare as one text. The uid is used as the gid too.
  RunResult client(std::vector<std::string> actions, uid_t uid = 0,
                   std::string socket = kMainSocket) {
    std::vector<std::string> args = {"--socket", socket};
    args.insert(args.end(), actions.begin(), actions.end());
    RunOptions options = RunOptions::with_args(std::move(args));
    options.uid = uid;
    options.gid = uid;
    options.timeout = 20s;
    return sandbox().run(client_, options);
  }

  std::string log_text() {
    const std::string dir = sandbox().home() + "/Library/Logs/CorvendRemote/arm_server";
    std::string all;
    for (const std::string& name : sandbox().list_dir(dir)) {
      // A file that cannot be read counts as empty, so a log that is not written yet just fails to
      // match.
      all += sandbox().read_file(dir + "/" + name).value_or("");
    }
    return all;
  }
  bool wait_for_log(std::string_view part, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads the logs anew on each round and looks at the clock only after a failed search, so the
    // text is searched for at least once even with a timeout of zero.
    while (log_text().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string server_;
  std::string client_;
};

// One way of starting the server and what a Close message must then lead to: the exit status,
// whether the socket file is left behind, and whether the app is launched.
struct CloseCase {
  const char* label;
  std::vector<std::string> args;
  std::optional<std::string> service_name;
  int status;
  bool socket_kept;
  bool launched;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.label; }

class CloseE2eTest : public ArmServerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseE2eTest, EndsAsItWasStarted) {
  const CloseCase& c = GetParam();
  std::map<std::string, std::string> env;
  // Set only when the row names a service, so that an absent variable is not confused with an
  // empty one.
  if (c.service_name) env["XPC_SERVICE_NAME"] = *c.service_name;
  Process server = start(c.args, env);
  // Waits up to 5000 ms for the server to drop the connection after the message.
  RunResult sent = client({"send:" + json(ipc::Data(ipc::msg::Close{})), "closed:5000"});
  EXPECT_EQ(sent.out, "sent\nclosed\n") << sent.err;
  RunResult ended = server.wait(10s);
  ASSERT_TRUE(ended.exited) << ended.err;
  EXPECT_EQ(ended.exit_code, c.status);
  EXPECT_EQ(sandbox().exists(kMainSocket), c.socket_kept);
  // The launched program runs in a session of its own; give it a moment.
  for (int i = 0; i < 100 && c.launched && !sandbox().exists(kLaunchMarker); ++i) {
    // At most 100 rounds of 20 ms, two seconds. Rows that expect no launch skip the wait.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sandbox().exists(kLaunchMarker), c.launched);
  EXPECT_NE(log_text().find("Receive close message"), std::string::npos) << log_text();
}

// An argument that begins with "--" leads to status 255 and leaves the socket file in place. The
// other starts end with 1 and remove it, and they launch the app too unless the service name is
// that of the UI job. The bare "x" shows that having an argument is not enough; it must look like
// an option.
INSTANTIATE_TEST_SUITE_P(
    Starts, CloseE2eTest,
    ::testing::Values(CloseCase{"ServerArgument", {"--server"}, std::nullopt, 255, true, false},
                      CloseCase{"OtherOption", {"--x"}, std::nullopt, 255, true, false},
                      CloseCase{"UiJob", {}, "io.corvend.remote.ui", 1, false, false},
                      CloseCase{"PlainStart", {}, std::nullopt, 1, false, true},
                      CloseCase{"ArgumentThatIsNoOption", {"x"}, std::nullopt, 1, false, true}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(ArmServerTest, ALinkPlantedAtTheFolderKeepsItsTargetsSocket) {
  Process server = start({}, {{"XPC_SERVICE_NAME", "io.corvend.remote.ui"}});
  // Moves the live socket folder away while the server runs. The listening socket moves with it
  // and can still be reached under the new path, which the client uses below.
  ASSERT_EQ(
      ::rename(sandbox().host_path(kMainDir).c_str(), sandbox().host_path("/tmp/moved").c_str()),
      0);
  ASSERT_TRUE(sandbox().make_dir("/tmp/target", 0700));
  ASSERT_TRUE(sandbox().write_file("/tmp/target/ipc", "keep"));
  // The link is created through the host's path, but its target is written as the sandboxed server
  // sees it.
  ASSERT_EQ(::symlink("/tmp/target", sandbox().host_path(kMainDir).c_str()), 0);
  RunResult sent =
      client({"send:" + json(ipc::Data(ipc::msg::Close{})), "closed:5000"}, 0, "/tmp/moved/ipc");
  EXPECT_EQ(sent.out, "sent\nclosed\n") << sent.err;
  RunResult ended = server.wait(10s);
  ASSERT_TRUE(ended.exited);
  EXPECT_EQ(ended.exit_code, 1);
  // Removing the socket by its usual path would follow the link and delete this file. Its contents
  // must survive, although a start as UI job normally removes the socket.
  EXPECT_EQ(sandbox().read_file("/tmp/target/ipc"), "keep");
  EXPECT_TRUE(sandbox().exists("/tmp/moved/ipc"));  // nothing was removed through the link
}

TEST_F(ArmServerTest, AnotherUserCannotConnectToRootsMainChannel) {
  Process server = start({});
  const struct stat st = [&] {
    // Zeroed first, so a failed lstat leaves mode 0 and the permission check below fails.
    struct stat s {};
    ::lstat(sandbox().host_path(kMainDir).c_str(), &s);
    return s;
  }();
  // The mask drops the file type bits and keeps the permissions: only the owner may enter the
  // folder.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  RunResult refused = client({"send:" + json(ipc::Data(ipc::msg::NatType{})), "recv"}, 502);
  ASSERT_TRUE(refused.exited);
  EXPECT_EQ(refused.exit_code, 2) << refused.out;
  // The same request from root is answered, which shows that the refusal above was due to the user
  // and not to a dead server.
  RunResult served = client({"send:" + json(ipc::Data(ipc::msg::NatType{})), "recv"});
  EXPECT_EQ(served.out, "sent\nrecv {\"t\":\"NatType\",\"c\":0}\n") << served.err;
}

// The log folder and the configuration path must both lie under the sandbox's home, so the
// expected text is built from it.
TEST_F(ArmServerTest, SystemInfoNamesTheSandboxsFolders) {
  Process server = start({});
  RunResult r = client({"send:" + json(ipc::Data(ipc::msg::SystemInfo{})), "recv"});
  const std::string home = sandbox().home();
  EXPECT_EQ(r.out, "sent\nrecv " +
                       json(ipc::Data(ipc::msg::SystemInfo{
                           "log_path: " + home + "/Library/Logs/CorvendRemote, config: " + home +
                           "/Library/Preferences/io.corvend.CorvendRemote/CorvendRemote.toml, "
                           "username: root"})) +
                       "\n");
}

TEST_F(ArmServerTest, CheckHwcodecStartsOneProbeChildPerProcess) {
  Process server = start({}, {{"ARM_SERVER_PROBE_LOG", "/tmp/probes"}});
  const std::string check = "send:" + json(ipc::Data(ipc::msg::CheckHwcodec{}));
  // Two requests on one connection and a third on a new one: the limit of one child must hold
  // across connections as well as within one.
  RunResult first = client({check, check});
  EXPECT_EQ(first.out, "sent\nsent\n");
  RunResult second = client({check});
  // The status 3 is the probe child's default, so this line also shows that the child ran to its
  // end.
  EXPECT_TRUE(wait_for_log("Check hwcodec config, exit with: exit status: 3")) << log_text();
  // Leaves time for a second child to show itself. Each child writes its line before it sleeps, so
  // 300 ms is enough for a late one to be counted.
  std::this_thread::sleep_for(300ms);
  const std::string probes = sandbox().read_file("/tmp/probes").value_or("");
  EXPECT_EQ(std::count(probes.begin(), probes.end(), '\n'), 1) << probes;
}

TEST_F(ArmServerTest, CheckHwcodecStartsNothingWhenItIsSwitchedOff) {
  Process server = start({}, {{"ARM_SERVER_PROBE_LOG", "/tmp/probes"}});
  RunResult r =
      client({"send:" + json(ipc::Data(ipc::msg::Options{ipc::StringMap{{"enable-hwcodec", "N"}}})),
              "recv", "send:" + json(ipc::Data(ipc::msg::CheckHwcodec{})), "sleep:1500"});
  EXPECT_EQ(r.out, "sent\nrecv {\"t\":\"Options\",\"c\":null}\nsent\n");
  EXPECT_FALSE(sandbox().exists("/tmp/probes"));
  EXPECT_EQ(log_text().find("Check hwcodec config"), std::string::npos);
}

// Xvfb in the sandbox (its socket in the private /tmp, its abstract socket in this test's
// network namespace, where the test itself reads the key state).
TEST_F(ArmServerTest, KeysPressedBeforeCloseAreUpInTheXServerAfterIt) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  auto x = sandbox().spawn("/usr/bin/Xvfb", RunOptions::with_args({":57", "-nolisten", "tcp",
                                                                   "-screen", "0", "320x240x24"}));
  ASSERT_TRUE(x) << x.error().message;
  Display* display = nullptr;
  // Tries for about five seconds (250 times 20 ms), as the X server needs a moment before it
  // accepts connections.
  for (int i = 0; i < 250 && display == nullptr; ++i) {
    display = XOpenDisplay(":57");
    if (display == nullptr) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(display, nullptr) << "Xvfb did not start";
  const KeyCode tab = XKeysymToKeycode(display, XK_Tab);
  auto tab_down = [&] {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    // The key map has one bit for each key code, eight to a byte: code 23 would be bit 7 of byte
    // 2.
    return (keys[tab / 8] & (1 << (tab % 8))) != 0;
  };
  Process server = start({"--server"}, {{"DISPLAY", ":57"}, {"ARM_SERVER_PRESS_KEYS", "31"}});
  // Without this check the one after the exit could pass although the key was never pressed.
  EXPECT_TRUE(tab_down());
  RunResult sent = client({"send:" + json(ipc::Data(ipc::msg::Close{})), "closed:5000"});
  EXPECT_EQ(sent.out, "sent\nclosed\n");
  RunResult ended = server.wait(10s);
  ASSERT_TRUE(ended.exited);
  EXPECT_EQ(ended.exit_code, 255);
  // The X server outlives arm_server, so a key left down would still show here. It must have been
  // released on the way out.
  EXPECT_FALSE(tab_down());
  EXPECT_NE(log_text().find("fix_key_down_timeout_at_exit"), std::string::npos);
  XCloseDisplay(display);
}

// The daemon itself serves "_service" only, which admits nothing but SyncConfig.
class DaemonCloseTest : public DaemonTest {};

TEST_F(DaemonCloseTest, RefusesCloseOnTheServiceChannelAndKeepsServing) {
  Process daemon = start_daemon();
  // Here "closed" means that the daemon dropped this connection after refusing the message, not
  // that it ended.
  auto out = client({"send:" + json(ipc::Data(ipc::msg::Close{})), "closed:5000"});
  EXPECT_EQ(out, (std::vector<std::string>{"sent", "closed"}));
  EXPECT_TRUE(
      wait_for_log("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                   "data_kind=Discriminant(9), peer_uid=Some(0)"))
      << log_text();
  // A second connection that gets its configuration shows that the daemon is still serving after
  // the refusal.
  auto pulled = client({std::string("send:") + kPull, "recv"});
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_TRUE(pulled[1].starts_with(R"(recv {"t":"SyncConfig","c":[{)")) << pulled[1];
  // The message must be turned away before it reaches the code that acts on Close, which would
  // have logged this text.
  EXPECT_EQ(log_text().find("Receive close message"), std::string::npos);
}

}  // namespace
}  // namespace trov_e2e
