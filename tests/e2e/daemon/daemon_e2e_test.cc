// The root daemon run as a whole program: start-up, admission, configuration sync.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_json.h"
#include "tests/e2e/daemon/daemon_test_env.h"
#include "tests/ipc/listener/fake_server.h"

namespace trov_e2e {
namespace {

namespace ipc = corvend_remote::ipc;
using ipc::testing::FakeServer;

// These uids also appear as literal 501 and 502 in the expected log texts, which must change with
// them.
constexpr uid_t kConsoleUid = 501;
constexpr uid_t kOtherUid = 502;

std::string frame_bytes(std::string_view payload) {
  // Payloads here stay under 64 bytes less than 2^14: a two-byte header.
  std::string out;
  // The low two bits of the first byte give the header length less one, and the remaining bits
  // hold the payload length, low byte first.
  const std::size_t n = payload.size();
  // The length must fit in six bits here: 63 << 2 is 252, while 64 << 2 would overflow the byte.
  if (n < 64) {
    out += static_cast<char>(n << 2);
  } else {
    // For n = 100 the bytes are 0x91 and 0x01: 100 << 2 is 0x190, its low byte with the marker bit
    // is 0x91, and 100 >> 6 is 1. The second byte can hold n >> 6 up to 255, so 16383 is the
    // largest length that this form can carry.
    out += static_cast<char>(((n << 2) & 0xFF) | 1);
    out += static_cast<char>((n >> 6) & 0xFF);
  }
  return out + std::string(payload);
}

// Everything but the options is fixed, serial included, so two pushes built here differ in their
// options alone. That lets the restart test blame an effect on an option, and the identical-push
// test send equal records twice.
ipc::ConfigPair records(std::map<std::string, std::string> options) {
  ipc::ConfigPair pair;
  pair.first.id = "123456789";
  pair.first.salt = "pepper";
  pair.first.key_confirmed = true;
  pair.first.keys_confirmed = {{"rs.example:21116", true}};
  pair.second.rendezvous_server = "rs.example:21116";
  pair.second.nat_type = 2;
  pair.second.serial = 4;
  pair.second.options = std::move(options);
  return pair;
}

// The same text serves as the request and, after "recv ", as the expected answer to a later pull,
// so a field lost or changed in storage shows up as a string difference.
std::string push_json(const ipc::ConfigPair& pair) {
  ipc::msg::SyncConfig m;
  m.value = pair;
  return ipc::data_to_json(ipc::Data(m));
}

// Line `n` (from 1) of a file of this repository.
std::string read_source_line(const std::string& relative, std::size_t n) {
  std::ifstream in(std::string(TROV_SOURCE_ROOT) + "/" + relative);
  std::string text;
  // The read happens in the condition and overwrites the text on each turn, so after n turns it
  // holds line n. With n = 0 or a file that can't be opened the result is empty.
  for (std::size_t i = 0; i < n && std::getline(in, text); ++i) {
  }
  return text;
}

// ---- start-up ----

TEST_F(DaemonTest, FirstStartSecuresFolderSocketAndPidFile) {
  Process daemon = start_daemon();
  const struct stat dir = host_lstat(kSocketDir);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  // Mode 0711 lets other users pass through the folder to the socket without listing its contents,
  // and 0666 on the socket lets them connect. Who is served is then up to the daemon's own
  // admission checks, which the admission tests cover.
  EXPECT_EQ(dir.st_mode & 07777, 0711u);
  EXPECT_EQ(dir.st_uid, 0u);
  const struct stat socket = host_lstat(kSocket);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0666u);
  // The pid is compared as bare decimal text, so a trailing newline in the file would fail here.
  EXPECT_EQ(sandbox().read_file(kPidFile), std::to_string(daemon.sandbox_pid()));
  EXPECT_EQ(sandbox().mode_of(kPidFile), 0600u);

  const std::string log = sandbox().read_file(log_dir() + "/service_rCURRENT.log").value_or("");
  // The newline is kept because the pattern below has to match the whole line. In a log without a
  // newline, npos + 1 wraps to 0 and the line is empty, which also fails the match.
  const std::string first_line = log.substr(0, log.find('\n') + 1);
  // The source line number is left open, so edits to the daemon that move the call don't break
  // this test, but the file name, level and text are pinned.
  EXPECT_TRUE(std::regex_match(
      first_line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO )"
                             R"(\[src/platform/daemon/service_daemon\.cc:\d+\] Username: root\n)")))
      << first_line;

  // The client prints one line per command, so out[0] belongs to the send and out[1] to the reply.
  auto out = client({std::string("send:") + kPull, "recv"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].starts_with(R"(recv {"t":"SyncConfig","c":[{)")) << out[1];
}

TEST_F(DaemonTest, AKilledDaemonsLeftoversAreCleanedAtTheNextStart) {
  Process first = start_daemon();
  // SIGKILL can't be caught, so the daemon gets no chance to remove its socket or pid file. The
  // wait then makes sure it is gone before the second one starts.
  ASSERT_TRUE(first.kill(SIGKILL));
  first.wait(std::chrono::seconds(10));
  // Without a leftover socket the second start would prove nothing about cleaning up.
  ASSERT_TRUE(sandbox().exists(kSocket));
  Process second = start_daemon();
  EXPECT_EQ(sandbox().read_file(kPidFile), std::to_string(second.sandbox_pid()));
  auto out = client({std::string("send:") + kPull, "recv"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].starts_with("recv ")) << out[1];
}

TEST_F(DaemonTest, ASecondDaemonEndsWithStatusZero) {
  Process first = start_daemon();
  RunOptions options;
  options.timeout = std::chrono::seconds(20);
  // The second daemon is run to its end, unlike the first, and the timeout keeps a wrongly
  // successful start from blocking the test.
  RunResult second = sandbox().run(service_, options);
  ASSERT_TRUE(second.exited) << second.err;
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(count(log_text(), "Failed to start ipc_service: Address already in use"), 1u);
  // The loser must leave the winner's pid file and socket as they were, which this line and the
  // pull below confirm.
  EXPECT_EQ(sandbox().read_file(kPidFile), std::to_string(first.sandbox_pid()));
  auto out = client({std::string("send:") + kPull, "recv"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].starts_with("recv ")) << out[1];
}

// A case that sets nothing but a label and a preparation expects a daemon that serves. Each text
// in the logged list must occur exactly once in the log, and the check, if given, runs last.
struct StartCase {
  const char* label;
  // Prepares the sandbox; may leave a server running in `server`.
  std::function<void(DaemonTest&, Sandbox&, std::optional<FakeServer>& server)> prepare;
  std::map<std::string, std::string> env = {};
  bool serves = true;
  std::vector<std::string> logged = {};
  std::function<void(DaemonTest&, Sandbox&, const Process&)> check = {};
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be reported
// as the raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class DaemonStartTest : public DaemonTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(DaemonStartTest, StartsOrEndsAsTheFolderAllows) {
  const StartCase& c = GetParam();
  // Declared before the daemon so that it is destroyed after it: a fake server set up by the case
  // stays alive for the whole run of the daemon.
  std::optional<FakeServer> server;
  c.prepare(*this, sandbox(), server);
  // An ASSERT inside the preparation returns from that function alone, so a half-prepared sandbox
  // has to be caught here.
  if (HasFatalFailure()) return;
  RunOptions options;
  options.env = c.env;
  Process daemon = start_daemon(options, c.serves);
  // A daemon that can't serve still has to end by itself with status 0, so the reason for the
  // failure is visible in the log and not in the exit code.
  if (!c.serves) {
    RunResult r = daemon.wait(std::chrono::seconds(20));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0);
  } else {
    auto out = client({std::string("send:") + kPull, "recv"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].starts_with(R"(recv {"t":"SyncConfig","c":)")) << out[1];
  }
  const std::string log = log_text();
  for (const std::string& line : c.logged) EXPECT_EQ(count(log, line), 1u) << line << "\n" << log;
  if (c.check) c.check(*this, sandbox(), daemon);
}

// GoogleTest's ASSERT macros return without a value, so helpers that use them must return void. A
// failure here ends the helper, and the caller goes on to its next line.
void folder(Sandbox& s, mode_t mode, uid_t owner) {
  ASSERT_TRUE(s.make_dir(kSocketDir, mode, owner, owner));
}

// With lchown a symlink would itself change owner, not its target. The owner number is used for
// the group as well.
void chown_host(Sandbox& s, std::string_view path, uid_t owner) {
  ASSERT_EQ(::lchown(s.host_path(path).c_str(), owner, owner), 0);
}

// The text stops at "err=" because the two pid file cases that use it differ in what follows. Both
// still expect a serving daemon: a pid file that can't be written costs a warning, not the start.
constexpr char kPidWarning[] =
    "Failed to write pid file for postfix '_service', path='/tmp/CorvendRemote-service/"
    "ipc_service.pid', err=";

// The labels become part of the test names, so they may hold nothing but letters, digits and
// underscores and must be unique in this list.
INSTANTIATE_TEST_SUITE_P(
    Folders, DaemonStartTest,
    ::testing::Values(
        StartCase{.label = "FakeServerAnsweringAnEmptyPullIsDead",
                  .prepare =
                      [](DaemonTest&, Sandbox& s, std::optional<FakeServer>& server) {
                        folder(s, 0711, 0);
                        // Something does listen on this socket, but it answers with an empty pull
                        // and not with records. The new daemon has to take the socket over, as its
                        // own pid in the file shows.
                        server.emplace(s.host_path(kSocket), frame_bytes(kPull));
                        ASSERT_TRUE(server->ready());
                      },
                  .check =
                      [](DaemonTest&, Sandbox& s, const Process& d) {
                        EXPECT_EQ(s.read_file(kPidFile), std::to_string(d.sandbox_pid()));
                      }},
        StartCase{
            .label = "SymlinkedFolder",
            .prepare =
                [](DaemonTest&, Sandbox& s, std::optional<FakeServer>&) {
                  ASSERT_TRUE(s.make_dir("/tmp/elsewhere", 0711));
                  // The link's target is an absolute path seen from inside the sandbox, while the
                  // link itself is created through its host path. Followed by the daemon, it would
                  // lead to the folder made above, which must stay empty.
                  ASSERT_EQ(::symlink("/tmp/elsewhere", s.host_path(kSocketDir).c_str()), 0);
                },
            .serves = false,
            .logged = {"Failed to start ipc_service: failed to open ipc parent dir "
                       "(no-follow): postfix=_service, parent=/tmp/CorvendRemote-service, "
                       "err=Not a directory"},
            .check = [](DaemonTest&, Sandbox& s,
                        const Process&) { EXPECT_TRUE(s.list_dir("/tmp/elsewhere").empty()); }},
        StartCase{.label = "ForeignOpenFolderRepairedAndScrubbed",
                  .prepare =
                      [](DaemonTest&, Sandbox& s, std::optional<FakeServer>&) {
                        // The folder has to exist with its foreign owner and open mode before the
                        // files are planted in it.
                        folder(s, 0777, kConsoleUid);
                        // A regular file stands where the socket belongs, so the socket type test
                        // below can pass only if the planted file was replaced.
                        ASSERT_TRUE(s.write_file(kSocket, "planted", 0666));
                        ASSERT_TRUE(s.write_file(kPidFile, "12345", 0644));
                        chown_host(s, kSocket, kConsoleUid);
                        chown_host(s, kPidFile, kConsoleUid);
                      },
                  .check =
                      [](DaemonTest& test, Sandbox& s, const Process& d) {
                        const struct stat dir = test.host_lstat(kSocketDir);
                        EXPECT_EQ(dir.st_mode & 07777, 0711u);
                        EXPECT_EQ(dir.st_uid, 0u);
                        EXPECT_EQ(s.read_file(kPidFile), std::to_string(d.sandbox_pid()));
                        // The owner shows more than the new pid does: writing into the planted
                        // file would have left it with uid 501.
                        EXPECT_EQ(test.host_lstat(kPidFile).st_uid, 0u);
                        EXPECT_TRUE(S_ISSOCK(test.host_lstat(kSocket).st_mode));
                      }},
        StartCase{.label = "PidFileIsASymlink",
                  .prepare =
                      [](DaemonTest&, Sandbox& s, std::optional<FakeServer>&) {
                        folder(s, 0711, 0);
                        ASSERT_TRUE(s.write_file("/tmp/target", "keep", 0644));
                        // Writing through this link would overwrite a file outside the folder, so
                        // both the target's text and the link itself are checked afterwards.
                        ASSERT_EQ(::symlink("/tmp/target", s.host_path(kPidFile).c_str()), 0);
                      },
                  .logged = {std::string(kPidWarning) +
                             "failed to open pid file with no-follow '/tmp/CorvendRemote-service/"
                             "ipc_service.pid': Too many levels of symbolic links"},
                  .check =
                      [](DaemonTest& test, Sandbox& s, const Process&) {
                        EXPECT_EQ(s.read_file("/tmp/target"), "keep");
                        EXPECT_TRUE(S_ISLNK(test.host_lstat(kPidFile).st_mode));
                      }},
        StartCase{.label = "PidFileOfAnotherOwner",
                  .prepare =
                      [](DaemonTest&, Sandbox& s, std::optional<FakeServer>&) {
                        // Here the folder already belongs to root with mode 0711, so the foreign
                        // pid file inside is left in place and reported. In the foreign folder
                        // case above, a pid file with the same owner is replaced.
                        folder(s, 0711, 0);
                        ASSERT_TRUE(s.write_file(kPidFile, "777", 0644));
                        chown_host(s, kPidFile, kConsoleUid);
                      },
                  .logged = {std::string(kPidWarning) +
                             "pid file owner mismatch: expected uid 0, got 501 for "
                             "'/tmp/CorvendRemote-service/ipc_service.pid'"},
                  .check =
                      [](DaemonTest& test, Sandbox& s, const Process&) {
                        EXPECT_EQ(s.read_file(kPidFile), "777");
                        // The old mode shows that the daemon didn't tighten a file that it refused
                        // to write: its own pid files get 0600.
                        EXPECT_EQ(test.host_lstat(kPidFile).st_mode & 07777, 0644u);
                      }},
        StartCase{.label = "NonEmptyDirectoryNamedLikeTheSocket",
                  .prepare =
                      [](DaemonTest&, Sandbox& s, std::optional<FakeServer>&) {
                        folder(s, 0711, 0);
                        // The path makes the socket's name a directory, and the file within keeps
                        // that directory from being removed. The name stays taken, so the bind
                        // that follows fails with "Address already in use".
                        ASSERT_TRUE(s.write_file(std::string(kSocket) + "/inner", "x"));
                      },
                  .serves = false,
                  .logged = {"Failed to remove stale ipc socket via secure parent fd: "
                             "postfix=_service, err=failed to remove preexisting ipc parent dir "
                             "entry by fd: parent=/tmp/CorvendRemote-service, entry=ipc_service, "
                             "err=Directory not empty",
                             "Failed to start ipc_service: Address already in use"}},
        StartCase{.label = "OtherUsersServerInTheirFolderIsNotUs",
                  .prepare =
                      [](DaemonTest&, Sandbox& s, std::optional<FakeServer>& server) {
                        // Folder and server both belong to 502, so the records that this server
                        // sends back must not persuade the new daemon that another instance is
                        // already running.
                        folder(s, 0755, kOtherUid);
                        ipc::msg::SyncConfig full;
                        // A default pair is still a value, so the reply carries records, unlike
                        // the empty pull in the first case. The content of the answer can't be the
                        // reason to turn this server down.
                        full.value = ipc::ConfigPair{};
                        server.emplace(s.host_path(kSocket),
                                       frame_bytes(ipc::data_to_json(ipc::Data(full))), kOtherUid);
                        ASSERT_TRUE(server->ready());
                      },
                  .check =
                      [](DaemonTest& test, Sandbox&, const Process&) {
                        const struct stat dir = test.host_lstat(kSocketDir);
                        EXPECT_EQ(dir.st_mode & 07777, 0711u);
                        EXPECT_EQ(dir.st_uid, 0u);
                      }},
        StartCase{.label = "NoThreadForTheScheduler",
                  .prepare = [](DaemonTest&, Sandbox&, std::optional<FakeServer>&) {},
                  .env = {{"CORVEND_REMOTE_MIN_STACK", "1152921504606846976"}},
                  .check =
                      [](DaemonTest& test, Sandbox&, const Process&) {
                        // The minimum stack size from the environment is 2^60 bytes, more than a
                        // thread can be given, so the scheduler thread fails to start while the
                        // daemon goes on serving. The expected text ends before the system's error
                        // message, which is left open.
                        EXPECT_EQ(
                            DaemonTest::count(test.log_text(),
                                              "] [root-update] Failed to start scheduler thread: "),
                            1u)
                            << test.log_text();
                      }}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---- admission ----

class DaemonAdmissionTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The console belongs to 501: a file of theirs over /dev/console.
    ASSERT_TRUE(sandbox().write_file("/tmp/console-file", "", 0600));
    chown_host(sandbox(), "/tmp/console-file", kConsoleUid);
    // A bind mount changes the owner seen at /dev/console without touching the device node. It is
    // in place before the daemon starts, so no connection is judged against the real console
    // owner.
    ASSERT_EQ(::mount(sandbox().host_path("/tmp/console-file").c_str(),
                      sandbox().host_path("/dev/console").c_str(), nullptr, MS_BIND, nullptr),
              0);
    daemon_ = start_daemon();
  }
  // This runs after a skipped or failed SetUp too, hence the test for a daemon. The unmount result
  // is ignored because a SetUp that failed early may have mounted nothing, and MNT_DETACH works
  // even while the file is in use. The base comes last, as the sandbox paths are needed until
  // then.
  void TearDown() override {
    if (daemon_) daemon_->wait(std::chrono::milliseconds(0));
    if (!IsSkipped()) ::umount2(sandbox().host_path("/dev/console").c_str(), MNT_DETACH);
    DaemonTest::TearDown();
  }
  // The uid is the one the client runs under, and the program lets a test send the same pull from
  // another copy of the client.
  std::vector<std::string> pull(uid_t uid, std::string_view program = {}) {
    return client({std::string("send:") + kPull, "recv"}, uid, program);
  }
  std::optional<Process> daemon_;
};

// The text has no ending, so it matches both a plain refusal line and one that goes on with a
// repeat count.
constexpr char kUidRefusal[] =
    "Rejected unauthorized connection on protected service-scoped IPC channel: "
    "postfix=_service, peer_uid=Some(502), active_uid=Some(501)";

TEST_F(DaemonAdmissionTest, RootAndTheConsoleOwnerGetInOthersAreRefused) {
  for (uid_t uid : {uid_t{0}, kConsoleUid}) {
    auto out = pull(uid);
    ASSERT_EQ(out.size(), 2u) << uid;
    EXPECT_TRUE(out[1].starts_with(R"(recv {"t":"SyncConfig","c":)")) << uid << out[1];
  }
  // A refused client isn't told why: its receive just reports the closed connection.
  auto refused = pull(kOtherUid);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1], "closed");
  // The client can see the close before the line reaches the log, so the count must wait for it.
  // The shorter text in the count would also catch a refusal of root or 501.
  ASSERT_TRUE(wait_for_log(kUidRefusal));
  EXPECT_EQ(count(log_text(), "Rejected unauthorized connection"), 1u);
}

TEST_F(DaemonAdmissionTest, RefusalsAreLoggedOncePerFiveSeconds) {
  // Taken before the first client starts, so the measured time covers the whole burst. If the
  // burst crossed the five-second interval, a second line would be logged and the counts below
  // would be wrong.
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) client({"closed"}, kOtherUid);
  ASSERT_LT(std::chrono::steady_clock::now() - first, std::chrono::seconds(5))
      << "the refusals took too long to land within one interval";
  ASSERT_TRUE(wait_for_log(kUidRefusal));
  EXPECT_EQ(count(log_text(), "Rejected unauthorized connection"), 1u);
  // The interval begins at the first refusal, slightly later than this starting point, and the
  // extra 300 ms cover that delay.
  std::this_thread::sleep_until(first + std::chrono::milliseconds(5300));
  client({"closed"}, kOtherUid);
  // Of the first 20 refusals one was logged and 19 were held back. The 21st, after the interval,
  // is logged with those 19 added to itself, which gives x20.
  ASSERT_TRUE(wait_for_log(std::string(kUidRefusal) + " (x20)\n"));
  EXPECT_EQ(count(log_text(), "Rejected unauthorized connection"), 2u);
}

TEST_F(DaemonAdmissionTest, AClientCopyInAnotherFolderIsRefused) {
  // The copy keeps the client's file name and runs as root, which the uid check admits, so the
  // folder is left as the sole reason for a refusal.
  auto copy = sandbox().install_binary(TROV_E2E_IPC_CLIENT, "/opt/elsewhere", kClientName);
  ASSERT_TRUE(copy);
  auto out = pull(0, *copy);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "closed");
  ASSERT_TRUE(wait_for_log("due to executable mismatch"));
  const std::regex line(
      R"(\] Rejected unauthorized connection on protected service-scoped IPC channel due to )"
      R"(executable mismatch: postfix=_service, peer_pid=Some\((\d+)\), err=Peer executable path )"
      R"(mismatch on ipc channel '_service': peer_pid=(\d+), peer_exe='/opt/elsewhere/)"
      R"(CorvendRemote', current_exe='/Applications/CorvendRemote\.app/Contents/MacOS/service'\n)");
  // The match holds iterators into the log text, so that text must be a named variable that
  // outlives it.
  std::smatch m;
  const std::string log = log_text();
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  // The pid is printed twice, by the outer message and by the inner error, and both must name the
  // same peer.
  EXPECT_EQ(m[1], m[2]);
}

// ---- configuration sync ----

class DaemonSyncTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    daemon_ = start_daemon();
  }
  void TearDown() override {
    if (daemon_) daemon_->wait(std::chrono::milliseconds(0));
    DaemonTest::TearDown();
  }
  // Pushes and returns the reply line.
  std::string push(const ipc::ConfigPair& pair) {
    auto out = client({"send:" + push_json(pair), "recv"});
    return out.size() == 2 ? out[1] : "";
  }
  std::string config_file(std::string_view suffix) {
    return config_dir() + "/CorvendRemote" + std::string(suffix) + ".toml";
  }
  // A changed inode shows that a file was replaced by a new one. A rewrite in place would keep the
  // number and go unnoticed.
  ino_t inode(std::string_view path) { return host_lstat(path).st_ino; }
  std::optional<Process> daemon_;
};

TEST_F(DaemonSyncTest, APushIsStoredAndReturnedByAPull) {
  const ipc::ConfigPair pushed = records({{"disable-udp", "Y"}, {"lang", "de"}});
  // Push and pull share one connection, so a stored push must not end it. The replies are at the
  // odd indexes, 1 and 3.
  auto out = client({"send:" + push_json(pushed), "recv", std::string("send:") + kPull, "recv"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1], R"(recv {"t":"SyncConfig","c":null})");
  EXPECT_EQ(out[3], "recv " + push_json(pushed));
  // A new connection sees the same.
  auto again = client({std::string("send:") + kPull, "recv"});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1], "recv " + push_json(pushed));

  // The two halves of the pair go to separate files: the options and server settings to the one
  // with suffix "2", the id and salt to the one without.
  const std::string config2 = sandbox().read_file(config_file("2")).value_or("");
  EXPECT_NE(config2.find("rendezvous_server = 'rs.example:21116'"), std::string::npos) << config2;
  EXPECT_NE(config2.find("nat_type = 2"), std::string::npos) << config2;
  EXPECT_NE(config2.find("disable-udp = 'Y'"), std::string::npos) << config2;
  const std::string config = sandbox().read_file(config_file("")).value_or("");
  EXPECT_NE(config.find("salt = 'pepper'"), std::string::npos) << config;
  EXPECT_EQ(config.find("123456789"), std::string::npos) << "the id is stored sealed only";
  EXPECT_EQ(sandbox().mode_of(config_file("2")), 0600u);
}

TEST_F(DaemonSyncTest, AnOptionsRequestIsRefusedAndEndsTheConnection) {
  // The message is well-formed JSON of a known kind, so it is refused for its kind and not for its
  // form. The pull at the end checks that its option wasn't stored before the refusal.
  auto out = client({R"(send:{"t":"Options","c":{"allow-refused":"Y"}})", "recv"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "closed");
  ASSERT_TRUE(wait_for_log("Rejected non-sync data"));
  EXPECT_EQ(count(log_text(),
                  "] Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                  "data_kind=Discriminant(13), peer_uid=Some(0)\n"),
            1u)
      << log_text();
  auto pulled = client({std::string("send:") + kPull, "recv"});
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_EQ(pulled[1].find("allow-refused"), std::string::npos);
}

TEST_F(DaemonSyncTest, AFrameThatIsNotJsonEndsTheConnectionSilently) {
  auto out = client({"send:hello", "recv"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "closed");
  auto pulled = client({std::string("send:") + kPull, "recv"});  // the daemon goes on
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_TRUE(pulled[1].starts_with("recv ")) << pulled[1];
  const std::string log = log_text();
  // Each start logs one such line, so equal counts mean that no other line came from the IPC
  // sources, which is what makes the ending silent.
  EXPECT_EQ(count(log, " [src/ipc/"), count(log, "] Started protected ipc service server")) << log;
}

// 16 MiB is the "_service" maximum: a longer announced frame ends the connection from its
// header alone, and the daemon goes on serving others.
TEST_F(DaemonSyncTest, AFrameOverSixteenMebibytesIsRefusedFromItsHeader) {
  // 16777216 is 16 * 1024 * 1024. Only a length is announced, with no payload, so "open" after the
  // wait means that the daemon accepts the limit itself and is waiting for the data.
  auto at_limit = client({"announce:16777216", "closed:1000"});
  EXPECT_EQ(at_limit, (std::vector<std::string>{"sent", "open"}));
  // One byte more must close the connection. The longer wait gives a slow daemon time and costs
  // nothing when the close comes early.
  auto over = client({"announce:16777217", "closed:5000"});
  EXPECT_EQ(over, (std::vector<std::string>{"sent", "closed"}));
  auto pulled = client({std::string("send:") + kPull, "recv"});
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_TRUE(pulled[1].starts_with("recv {\"t\":\"SyncConfig\",\"c\":[")) << pulled[1];
}

TEST_F(DaemonSyncTest, AClientLeavingRightAfterAPushStillHasItStored) {
  const ipc::ConfigPair pushed = records({{"disable-udp", "Y"}});
  // Admitted first (admission reads the live peer's executable), then gone before the reply.
  client({"sleep:500", "send:" + push_json(pushed)});
  // No reply is read here, so the restart line is the sign that the push was handled. It appears
  // because disable-udp is a newly set option that raises a server restart.
  ASSERT_TRUE(wait_for_log("] server restart\n"));
  auto pulled = client({std::string("send:") + kPull, "recv"});
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_EQ(pulled[1], "recv " + push_json(pushed));
  EXPECT_NE(sandbox().read_file(config_file("2")).value_or("").find("disable-udp"),
            std::string::npos);
}

TEST_F(DaemonSyncTest, AReplyTheClientDidNotWaitForIsLoggedAsIgnored) {
  // Kept alive after the send, as admission reads the live peer's executable.
  auto out = client({"shutrd", std::string("send:") + kPull, "sleep:500"});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0], "shut");
  ASSERT_TRUE(wait_for_log("Broken pipe,")) << log_text();
  // Line and column are captured, not pinned, so the dispatcher can be edited freely. The check
  // then follows them into the source, which must be the source that the daemon was built from.
  const std::regex line(
      R"(\] Broken pipe, corvend_remote::ipc:src/ipc/dispatch/dispatcher\.cc:(\d+):(\d+)\n)");
  std::smatch m;
  const std::string log = log_text();
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  // The position is the pull reply's LOG_IGNORED call in the dispatcher's source.
  const auto source = read_source_line("src/ipc/dispatch/dispatcher.cc", std::stoul(m[1]));
  const std::size_t column = std::stoul(m[2]);
  // Without this check a column past the end of the line could make substr throw and hide the real
  // failure. Columns count from 1, hence the subtraction, and 12 is the length of "LOG_IGNORED(".
  ASSERT_GE(source.size(), column) << source;
  EXPECT_EQ(source.substr(column - 1, 12), "LOG_IGNORED(") << source;
}

TEST_F(DaemonSyncTest, AnIdenticalPushWritesNothing) {
  const ipc::ConfigPair pushed = records({{"disable-udp", "Y"}});
  ASSERT_EQ(push(pushed), R"(recv {"t":"SyncConfig","c":null})");
  // The first push has created both files by now, so these are the inodes that the second, equal
  // push must leave alone.
  const ino_t config = inode(config_file(""));
  const ino_t config2 = inode(config_file("2"));
  const std::size_t restarts = count(log_text(), "] server restart\n");
  ASSERT_EQ(push(pushed), R"(recv {"t":"SyncConfig","c":null})");
  EXPECT_EQ(inode(config_file("")), config);
  EXPECT_EQ(inode(config_file("2")), config2);
  EXPECT_EQ(count(log_text(), "] server restart\n"), restarts);
}

struct EffectsStep {
  const char* label;
  std::map<std::string, std::string> options;  // the whole option map pushed
  // Both counts are what this step adds, not running totals.
  std::size_t server_restarts;
  std::size_t audio_restarts;
};

TEST_F(DaemonSyncTest, OptionChangesRaiseTheirRestartEffects) {
  // Each step repeats the options of the one before, because a push replaces the whole map and a
  // missing option would itself be a change. The server totals run 0, 1, 1, 2, 2, 2 and the audio
  // totals 0, 0, 1, 1, 2, 2. The fourth step changes two server options at once and still expects
  // a single restart.
  const EffectsStep steps[] = {
      {"Baseline", {}, 0, 0},
      {"TlsFallback", {{"allow-insecure-tls-fallback", "Y"}}, 1, 0},
      {"AudioInput", {{"allow-insecure-tls-fallback", "Y"}, {"audio-input", "Mic"}}, 0, 1},
      {"UdpAndApiServer",
       {{"allow-insecure-tls-fallback", "Y"},
        {"audio-input", "Mic"},
        {"disable-udp", "Y"},
        {"api-server", "https://api.example"}},
       1,
       0},
      {"VoiceCallInput",
       {{"allow-insecure-tls-fallback", "Y"},
        {"audio-input", "Mic"},
        {"disable-udp", "Y"},
        {"api-server", "https://api.example"},
        {"voice-call-input", "Headset"}},
       0,
       1},
      {"UnrelatedOption",
       {{"allow-insecure-tls-fallback", "Y"},
        {"audio-input", "Mic"},
        {"disable-udp", "Y"},
        {"api-server", "https://api.example"},
        {"voice-call-input", "Headset"},
        {"theme", "dark"}},
       0,
       0},
  };
  // The log keeps growing over the steps, so the expected numbers are summed as well. A late or
  // repeated effect then shows up in the step where the totals part.
  std::size_t servers = 0;
  std::size_t audio = 0;
  for (const EffectsStep& step : steps) {
    SCOPED_TRACE(step.label);
    ASSERT_EQ(push(records(step.options)), R"(recv {"t":"SyncConfig","c":null})");
    // The effects run after the reply; a pull on a new connection comes after them.
    client({std::string("send:") + kPull, "recv"});
    servers += step.server_restarts;
    audio += step.audio_restarts;
    const std::string log = log_text();
    EXPECT_EQ(count(log, "] server restart\n"), servers);
    EXPECT_EQ(count(log, "] restart the audio service, freezing now...\n"), audio);
  }
}

}  // namespace
}  // namespace trov_e2e
