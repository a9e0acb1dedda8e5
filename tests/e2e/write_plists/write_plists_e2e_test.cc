// `service --write-plists` run as a whole program inside a sandbox.

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness/sandbox.h"

namespace {

using trov_e2e::RunOptions;
using trov_e2e::RunResult;

// The sandbox helpers and the shell command in the stale-file test both use these absolute paths.
// Their last components must match the names given to expect_job_folders.
constexpr char kDaemonPath[] = "/Library/LaunchDaemons/io.corvend.remote.service.plist";
constexpr char kAgentPath[] = "/Library/LaunchAgents/io.corvend.remote.agent.plist";

// The job definitions as they must reach the disk; "@ASSOCIATED@" stands for the
// AssociatedBundleIdentifiers value.
constexpr char kDaemonPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>io.corvend.remote.service</string>\n"
    "\t<key>AssociatedBundleIdentifiers</key>\n"
    "\t<string>@ASSOCIATED@</string>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<true/>\n"
    "\t<key>ThrottleInterval</key>\n"
    "\t<integer>1</integer>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/bin/sh</string>\n"
    "\t\t<string>-c</string>\n"
    "\t\t<string>/Applications/CorvendRemote.app/Contents/MacOS/service</string>\n"
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>WorkingDirectory</key>\n"
    "\t<string>/Applications/CorvendRemote.app/Contents/MacOS/</string>\n"
    "\t<key>StandardErrorPath</key>\n"
    "\t<string>/var/log/corvend_remote_service.err</string>\n"
    "\t<key>StandardOutPath</key>\n"
    "\t<string>/var/log/corvend_remote_service.out</string>\n"
    "</dict>\n"
    "</plist>\n";

// Compared byte for byte after the marker is filled in, so tabs, key order and the final newline
// all count. KeepAlive is a dictionary here, while the daemon's definition has a plain true.
constexpr char kAgentPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>io.corvend.remote.agent</string>\n"
    "\t<key>AssociatedBundleIdentifiers</key>\n"
    "\t<string>@ASSOCIATED@</string>\n"
    "\t<key>LimitLoadToSessionType</key>\n"
    "\t<array>\n"
    "\t\t<string>LoginWindow</string>\n"
    "\t\t<string>Aqua</string>\n"
    "\t</array>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<dict>\n"
    "\t\t<key>SuccessfulExit</key>\n"
    "\t\t<false/>\n"
    "\t\t<key>AfterInitialDemand</key>\n"
    "\t\t<false/>\n"
    "\t</dict>\n"
    "\t<key>ThrottleInterval</key>\n"
    "\t<integer>1</integer>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/Applications/CorvendRemote.app/Contents/MacOS/CorvendRemote</string>\n"
    "\t\t<string>--server</string>\n"
    "\t</array>\n"
    "\t<key>WorkingDirectory</key>\n"
    "\t<string>/Applications/CorvendRemote.app/Contents/MacOS/</string>\n"
    "\t<key>ProcessType</key>\n"
    "\t<string>Interactive</string>\n"
    "</dict>\n"
    "</plist>\n";

// Works on its own copy, so the templates stay unchanged, and fills in the first marker only. The
// 12 is the length of "@ASSOCIATED@". The text must contain the marker: without it find returns
// npos and replace throws std::out_of_range.
std::string with_associated(std::string text, const std::string& associated) {
  text.replace(text.find("@ASSOCIATED@"), 12, associated);
  return text;
}
std::string daemon_plist(const std::string& associated) {
  return with_associated(kDaemonPlist, associated);
}
std::string agent_plist(const std::string& associated) {
  return with_associated(kAgentPlist, associated);
}

// The identifier goes in without escaping, so callers pass text that is already valid XML. For
// example, "com.example.r&amp;d" is written as it stands and a plist reader sees
// "com.example.r&d".
std::string info_plist(const std::string& raw_identifier) {
  return with_associated(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>service</string>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>@ASSOCIATED@</string>\n"
      "</dict>\n</plist>\n",
      raw_identifier);
}

// Streamed into failing assertions. It puts the start error and signal beside the exit code and
// both outputs, so a run that never reached a normal exit can still be told apart from one that
// returned an error.
std::string describe(const RunResult& r) {
  return "start_error='" + r.start_error + "' exit=" + std::to_string(r.exit_code) +
         " signal=" + std::to_string(r.term_signal) + " stdout='" + r.out + "' stderr='" + r.err +
         "'";
}

// Fixture that installs the service before each test and keeps its path for the test body to run.
// Derived fixtures reuse this setup and add parameters.
class WritePlistsTest : public trov_e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the sandbox is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto installed = sandbox().install_service();
    ASSERT_TRUE(installed) << installed.error().message;
    service_ = *installed;
  }

  // Puts the flag in front of any arguments the caller gave, because only the first argument
  // selects this mode. The options are taken by value, so the caller's object keeps its own
  // argument list.
  RunResult write_plists(RunOptions options = {}) {
    options.args.insert(options.args.begin(), "--write-plists");
    return sandbox().run(service_, options);
  }

  // Compares whole directory listings, so a leftover file fails the check just as a missing one
  // does. An empty vector expects a folder with no entries.
  void expect_job_folders(const std::vector<std::string>& daemons,
                          const std::vector<std::string>& agents) {
    EXPECT_EQ(sandbox().list_dir("/Library/LaunchDaemons"), daemons);
    EXPECT_EQ(sandbox().list_dir("/Library/LaunchAgents"), agents);
  }

  // Path returned by install_service. It is valid inside the sandbox, which is why the stale-file
  // test can also paste it into a shell command.
  std::string service_;
};

TEST_F(WritePlistsTest, WritesBothDefinitionsByteExactWithMode0644) {
  RunResult r = write_plists();
  ASSERT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  // Success is silent: neither stream may carry any text.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(sandbox().read_file(kDaemonPath), daemon_plist("io.corvend.remote"));
  EXPECT_EQ(sandbox().read_file(kAgentPath), agent_plist("io.corvend.remote"));
  EXPECT_EQ(sandbox().mode_of(kDaemonPath), 0644u);
  EXPECT_EQ(sandbox().mode_of(kAgentPath), 0644u);
  // Nothing else: no temporary file left beside them.
  expect_job_folders({"io.corvend.remote.service.plist"}, {"io.corvend.remote.agent.plist"});
  // This mode sets up no logging, so no log folder appears under either home.
  EXPECT_EQ(sandbox().list_dir(sandbox().home()), std::vector<std::string>{});
  EXPECT_EQ(sandbox().list_dir("/var/root"), std::vector<std::string>{});
}

TEST_F(WritePlistsTest, ReplacesExistingDefinitions) {
  // The old files get mode 0600, so finding 0644 afterwards shows that the mode is set by the new
  // write and not carried over from the replaced file.
  ASSERT_TRUE(sandbox().write_file(kDaemonPath, "old daemon", 0600));
  ASSERT_TRUE(sandbox().write_file(kAgentPath, "old agent", 0600));
  RunResult r = write_plists();
  ASSERT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  EXPECT_EQ(sandbox().read_file(kDaemonPath), daemon_plist("io.corvend.remote"));
  EXPECT_EQ(sandbox().read_file(kAgentPath), agent_plist("io.corvend.remote"));
  EXPECT_EQ(sandbox().mode_of(kDaemonPath), 0644u);
}

TEST_F(WritePlistsTest, NonRootUserFailsAndChangesNothing) {
  // Only the daemon file exists beforehand. The checks at the end can then show both that its old
  // content survives and that no agent file is created.
  ASSERT_TRUE(sandbox().write_file(kDaemonPath, "old daemon"));
  RunOptions as_user;
  as_user.uid = 501;
  as_user.gid = 501;
  RunResult r = write_plists(as_user);
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Failed to write plists: Permission denied\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sandbox().read_file(kDaemonPath), "old daemon");
  expect_job_folders({"io.corvend.remote.service.plist"}, {});
}

// Plants a file under the temporary name the service is about to use. The first run must fail
// without writing either definition, yet clear the planted file, so that a plain second run
// succeeds.
TEST_F(WritePlistsTest, StaleTemporaryFileFailsOnceThenIsGone) {
  // exec keeps the shell's pid, so the stale name is exactly the one the service will use.
  const std::string stale = std::string(kDaemonPath) + ".tmp.$$";
  RunOptions shell;
  // The shell expands $$ to its own pid. With pid 4242 the planted file ends in ".plist.tmp.4242",
  // and after exec the service runs as 4242 too and meets that name. The && starts the service
  // only if the file was written.
  shell.args = {"-c", "echo stale > " + stale + " && exec " + service_ + " --write-plists"};
  RunResult first = sandbox().run("/bin/sh", shell);
  ASSERT_TRUE(first.exited) << describe(first);
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.err, "Failed to write plists: File exists\n");
  // Empty listings prove two things: the planted file was removed, and the failure on the daemon
  // definition left no agent definition behind.
  expect_job_folders({}, {});

  RunResult second = write_plists();
  ASSERT_TRUE(second.exited && second.exit_code == 0) << describe(second);
  expect_job_folders({"io.corvend.remote.service.plist"}, {"io.corvend.remote.agent.plist"});
}

struct BundleCase {
  // Becomes the last part of the test name, so labels must be unique within the suite and use only
  // characters GoogleTest accepts in names.
  const char* label;
  std::string raw_identifier;  // as written in Info.plist
  std::string associated;      // as it must appear in the job definitions
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of
// dumping the structure's bytes.
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.label; }

class WritePlistsFromBundleTest : public WritePlistsTest,
                                  public ::testing::WithParamInterface<BundleCase> {};

// Lays out a bundle with its own Info.plist and a second copy of the service, then runs that copy
// instead of service_. Only the associated identifier may follow the bundle; program paths in the
// definitions still point into /Applications.
TEST_P(WritePlistsFromBundleTest, RunningBundleIdentifierIsAssociatedOnly) {
  const std::string contents = "/opt/X.app/Contents";
  ASSERT_TRUE(
      sandbox().write_file(contents + "/Info.plist", info_plist(GetParam().raw_identifier)));
  auto copy = sandbox().install_service(contents + "/MacOS");
  ASSERT_TRUE(copy) << copy.error().message;
  RunResult r = sandbox().run(*copy, RunOptions::with_args({"--write-plists"}));
  ASSERT_TRUE(r.exited && r.exit_code == 0) << describe(r);
  // Labels and file names keep the built-in identifier.
  EXPECT_EQ(sandbox().read_file(kDaemonPath), daemon_plist(GetParam().associated));
  EXPECT_EQ(sandbox().read_file(kAgentPath), agent_plist(GetParam().associated));
  expect_job_folders({"io.corvend.remote.service.plist"}, {"io.corvend.remote.agent.plist"});
}

// In the third case "r&amp;d" in Info.plist means "r&d" and must be escaped once on output; a bare
// "&" or a doubled "&amp;amp;" would fail the byte comparison. The last case decodes to
// "x</string><key>y", which must not turn into real elements.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, WritePlistsFromBundleTest,
    ::testing::Values(BundleCase{"Plain", "com.example.remote", "com.example.remote"},
                      BundleCase{"Builtin", "io.corvend.remote", "io.corvend.remote"},
                      BundleCase{"EntityDecodedThenEscaped", "com.example.r&amp;d",
                                 "com.example.r&amp;d"},
                      BundleCase{"MarkupStaysText", "x&lt;/string&gt;&lt;key&gt;y",
                                 "x&lt;/string&gt;&lt;key&gt;y"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The daemon mode serves "_service" until it is stopped; its log says when it is up.
constexpr char kDaemonServing[] = "Started protected ipc service server: postfix=_service";

struct ArgumentCase {
  const char* label;
  std::vector<std::string> args;
  // True expects a clean exit with both definitions written. False expects the process to keep
  // serving and both job folders to stay empty.
  bool writes_plists;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.label; }

class ServiceArgumentsTest : public WritePlistsTest,
                             public ::testing::WithParamInterface<ArgumentCase> {
 protected:
  // Reads the log afresh on each call. When the read gives no value the result is an empty string,
  // so polling before the log exists simply finds no match.
  std::string daemon_log() {
    return sandbox()
        .read_file(sandbox().home() + "/Library/Logs/CorvendRemote/service/service_rCURRENT.log")
        .value_or("");
  }
};

TEST_P(ServiceArgumentsTest, OnlyTheFirstArgumentChoosesTheMode) {
  if (GetParam().writes_plists) {
    RunResult r = sandbox().run(service_, RunOptions::with_args(GetParam().args));
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    expect_job_folders({"io.corvend.remote.service.plist"}, {"io.corvend.remote.agent.plist"});
    return;
  }
  // Spawned instead of run, because in this mode the process is expected not to end by itself.
  auto daemon = sandbox().spawn(service_, RunOptions::with_args(GetParam().args));
  ASSERT_TRUE(daemon) << daemon.error().message;
  // A steady clock keeps the 20-second limit independent of changes to the system time. Reaching
  // the limit only ends the loop; the expectation after it reports the failure along with the
  // daemon's error output.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (daemon_log().find(kDaemonServing) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(daemon_log().find(kDaemonServing), std::string::npos) << daemon->err_so_far();
  // A zero timeout asks for the current state without waiting for an exit, so exited must still be
  // false.
  RunResult r = daemon->wait(std::chrono::milliseconds(0));
  EXPECT_FALSE(r.exited) << "the daemon ended by itself: " << describe(r);
  expect_job_folders({}, {});
}

// The flag must equal the first argument exactly. "--write-plist" is one letter short,
// "--write-plists=1" and the trailing space are longer, and "Second" has the right word in the
// wrong place; each of these starts the daemon. Words after a matching first argument change
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Forms, ServiceArgumentsTest,
    ::testing::Values(ArgumentCase{"Alone", {"--write-plists"}, true},
                      ArgumentCase{"WithAnotherWordAfter", {"--write-plists", "extra"}, true},
                      ArgumentCase{"Twice", {"--write-plists", "--write-plists"}, true},
                      ArgumentCase{"NoArguments", {}, false},
                      ArgumentCase{"Second", {"run", "--write-plists"}, false},
                      ArgumentCase{"OtherCase", {"--Write-Plists"}, false},
                      ArgumentCase{"WithValue", {"--write-plists=1"}, false},
                      ArgumentCase{"Shorter", {"--write-plist"}, false},
                      ArgumentCase{"TrailingSpace", {"--write-plists "}, false},
                      ArgumentCase{"Empty", {""}, false},
                      ArgumentCase{"NotUtf8", {"--write-plists\xff"}, false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
