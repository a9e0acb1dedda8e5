// The guarantees later whole-binary tests build on: isolation, identity, environment, timing.

#include "tests/e2e/harness/sandbox.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace trov_e2e {
namespace {

using std::chrono::milliseconds;

// Runs small shell programs in a fresh sandbox per test and compares what they print, or leave
// behind, with what the test process sees from outside. Most checks go through run(), which
// returns once the program has ended; those that need a live program use spawn() and then poll,
// signal or wait on the returned Process. A nonempty start_error is streamed with the assertions,
// so a program that never ran can be told from one that failed.
class SandboxSelfTest : public SandboxTest {};

// The three writes are joined with &&, so exit status 0 proves that each succeeded before the
// files are looked for.
TEST_F(SandboxSelfTest, ChangesStayInsideTheSandbox) {
  RunResult r = sandbox().run(
      "/bin/sh", RunOptions::with_args({"-c",
                                        "echo hi > /Library/LaunchDaemons/probe && "
                                        "echo hi > /etc/e2e-probe && echo hi > /tmp/p"}));
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.start_error << r.err;
  EXPECT_EQ(sandbox().read_file("/Library/LaunchDaemons/probe"), "hi\n");
  EXPECT_EQ(sandbox().read_file("/etc/e2e-probe"), "hi\n");
  struct stat st {};
  // This stat runs in the test process, whose "/" is still the host's. It therefore needs a host
  // without /Library, and a leftover /etc/e2e-probe there would fail the next check too.
  EXPECT_NE(::stat("/Library", &st), 0);
  EXPECT_NE(::stat("/etc/e2e-probe", &st), 0);
  EXPECT_EQ(sandbox().mode_of("/var/root"), 0750u);
  EXPECT_EQ(sandbox().mode_of("/tmp"), 01777u);
}

// `id -G` lists the primary group along with the supplementary ones, so a lone 20 shows that none
// of root's groups were kept. The bare name "sh" also exercises the PATH lookup.
TEST_F(SandboxSelfTest, RunsAsTheGivenUserWithoutGroups) {
  RunOptions options = RunOptions::with_args({"-c", "id -u; id -g; id -G"});
  options.uid = 501;
  options.gid = 20;
  RunResult r = sandbox().run("sh", options);
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.start_error << r.err;
  EXPECT_EQ(r.out, "501\n20\n20\n");
}

// With no operand after the command string, sh -c takes $0 from argv[0], which makes the override
// visible in the output.
TEST_F(SandboxSelfTest, PassesTheEnvironmentArgv0AndFolder) {
  RunOptions options = RunOptions::with_args({"-c", "echo \"$0|$HOME|$EXTRA|$(pwd)\""});
  options.argv0 = "custom-name";
  options.env["EXTRA"] = "x y";
  options.cwd = "/Applications";
  RunResult r = sandbox().run("/bin/sh", options);
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.start_error << r.err;
  EXPECT_EQ(r.out, "custom-name|" + sandbox().home() + "|x y|/Applications\n");
  // The run must not have left anything in HOME, such as a shell history.
  EXPECT_TRUE(sandbox().list_dir(sandbox().home()).empty());
}

TEST_F(SandboxSelfTest, KillsAProgramThatOutlivesItsTimeout) {
  RunOptions options = RunOptions::with_args({"30"});
  options.timeout = milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  RunResult r = sandbox().run("sleep", options);
  // Five seconds lies between the 200 ms timeout and the 30 s sleep, so passing means the program
  // was killed and did not end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

// `exec` lets sleep take over the shell's pid, so SIGTERM reaches the sleeping program itself and
// not a shell with a child.
TEST_F(SandboxSelfTest, SpawnedProgramCanBeSignalled) {
  auto process =
      sandbox().spawn("/bin/sh", RunOptions::with_args({"-c", "echo up; exec sleep 30"}));
  ASSERT_TRUE(process) << process.error().message;
  // Waits for the first output, at most 500 rounds of 10 ms or about 5 s, so that the signal is
  // not sent before the shell is running.
  for (int i = 0; i < 500 && process->out_so_far().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(process->out_so_far(), "up\n");
  ASSERT_TRUE(process->kill(SIGTERM));
  RunResult r = process->wait(milliseconds(5000));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_FALSE(process->kill(SIGTERM));  // reaped
}

// The error names the failing call, and `exited` stays false, unlike a shell that reports a
// missing command with status 127.
TEST_F(SandboxSelfTest, ReportsAProgramThatCannotStart) {
  RunResult r = sandbox().run("/nonexistent/program", RunOptions());
  EXPECT_NE(r.start_error.find("execve"), std::string::npos) << r.start_error;
  EXPECT_FALSE(r.exited);
}

TEST_F(SandboxSelfTest, InstalledServiceIsRunnableByOtherUsers) {
  auto service = sandbox().install_service();
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_EQ(*service, std::string(kAppMacOSDir) + "/service");
  EXPECT_EQ(sandbox().mode_of(*service), 0755u);
  EXPECT_EQ(sandbox().mode_of(kAppMacOSDir), 0755u);
  // `test -x` as uid 501 needs search permission on each parent folder as well as execute
  // permission on the file.
  RunOptions options = RunOptions::with_args({"-c", "test -x " + *service});
  options.uid = 501;
  options.gid = 501;
  RunResult r = sandbox().run("/bin/sh", options);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.start_error << r.err;
}

// The shell expands the /proc pattern itself and prints the count before pgrep starts, so pgrep is
// not counted.
TEST_F(SandboxSelfTest, ProgramsShareAPidNamespaceOfTheirOwn) {
  auto sleeper = sandbox().spawn("/bin/sleep", RunOptions::with_args({"30"}));
  ASSERT_TRUE(sleeper) << sleeper.error().message;
  EXPECT_NE(sleeper->sandbox_pid(), sleeper->pid());
  // Only the reaper, the sleeper and the listing shell itself are there.
  RunResult r = sandbox().run(
      "/bin/sh", RunOptions::with_args({"-c", "set -- /proc/[0-9]*; echo $#; pgrep -x sleep"}));
  ASSERT_TRUE(r.exited && r.exit_code == 0) << r.start_error << r.err;
  EXPECT_EQ(r.out, "3\n" + std::to_string(sleeper->sandbox_pid()) + "\n");
}

TEST_F(SandboxSelfTest, AnOrphanIsReapedWhenItEnds) {
  RunResult started =
      sandbox().run("/bin/sh", RunOptions::with_args({"-c", "sleep 0.2 & echo $!"}));
  ASSERT_TRUE(started.exited && started.exit_code == 0) << started.start_error << started.err;
  const std::string orphan = started.out.substr(0, started.out.find('\n'));
  ASSERT_FALSE(orphan.empty());
  // Five times the orphan's 0.2 s, to leave room for its end and the reaping.
  std::this_thread::sleep_for(milliseconds(1000));
  // A zombie would still pass kill -0.
  RunResult probe =
      sandbox().run("/bin/sh", RunOptions::with_args({"-c", "kill -0 " + orphan +
                                                                " 2>/dev/null && echo alive "
                                                                "|| echo gone"}));
  EXPECT_EQ(probe.out, "gone\n") << probe.err;
}

TEST_F(SandboxSelfTest, WithoutANetworkNamespaceThereIsNoScope) {
  EXPECT_FALSE(sandbox().enter_network_namespace());
}

class SandboxNetworkTest : public SandboxTest {
 protected:
  SandboxOptions sandbox_options() const override {
    SandboxOptions options;
    options.network_namespace = true;
    return options;
  }
};

// The listener is never accepted from: the kernel completes the connection from the backlog, which
// is enough for create_connection to succeed. The script skips the two heading lines of
// /proc/net/dev.
TEST_F(SandboxNetworkTest, ProgramsSeeOnlyLoopbackUpAndThePeersOfTheScope) {
  if (!sandbox().exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  int listener = -1;
  int port = 0;
  {
    // A socket stays in the namespace it was created in, so the listener remains reachable for the
    // program after this scope has moved the thread back.
    auto scope = sandbox().enter_network_namespace();
    ASSERT_TRUE(scope) << scope.error().message;
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The address was bound with port 0, so the kernel chose a free port, which is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  RunResult r = sandbox().run(
      "/usr/bin/python3",
      RunOptions::with_args({"-c",
                             "import socket\n"
                             "print(sorted(l.split(':')[0].strip() for l in open('/proc/net/dev')"
                             ".readlines()[2:]))\n"
                             "socket.create_connection(('127.0.0.1', " +
                                 std::to_string(port) + "), timeout=5)\nprint('connected')\n"}));
  ::close(listener);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.start_error << r.err;
  EXPECT_EQ(r.out, "['lo']\nconnected\n");
}

}  // namespace
}  // namespace trov_e2e
