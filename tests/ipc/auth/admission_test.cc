/*
 * Checks who may connect to the protected IPC channels and what a refusal logs. A peer must pass
 * two rules, one on its uid and one on its executable. Most tests feed hand-made facts and a
 * chosen time to admit_with_facts, so no socket or waiting is involved. The rest take the facts
 * from real sockets and need root, except for one on unprotected channels. Expected log lines are
 * built by small helpers and compared in full, so a change of wording in the log has to be
 * repeated here.
 */
#include "src/ipc/auth/admission.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/trov_common/src/log/log.h"
#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::ipc::ipc_auth {
namespace {

using namespace std::chrono_literals;
using trov_common::log::CaptureForTesting;
using trov_common::log::Level;
using trov_common::log::LogThrottle;
using Clock = std::chrono::steady_clock;

constexpr char kTarget[] = "corvend_remote::ipc::ipc_auth";
constexpr char kMacOS[] = "/Applications/CorvendRemote.app/Contents/MacOS";
// The time is an argument of the decision, so tests move along the throttle's interval by adding
// to this value instead of sleeping.
const Clock::time_point kStart = Clock::time_point{} + 1000h;

std::string in_bundle(const char* name) { return fmt::format("{}/{}", kMacOS, name); }

// The uids come as finished text, "Some(501)" or "None", because the log shows whether a value was
// known at all.
std::string uid_line(const char* postfix, const char* peer, const char* active) {
  return fmt::format(
      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix={}, "
      "peer_uid={}, active_uid={}",
      postfix, peer, active);
}
// The reason in err is either the failed lookup's own text or the path mismatch built by the next
// helper.
std::string exe_line(const char* postfix, const char* pid, const std::string& err) {
  return fmt::format(
      "Rejected unauthorized connection on protected service-scoped IPC channel due to "
      "executable mismatch: postfix={}, peer_pid={}, err={}",
      postfix, pid, err);
}
// The pid is fixed to the one in base_facts(), so a test with a real process has to format this
// text itself.
std::string mismatch_error(const char* postfix, const std::string& peer, const std::string& own) {
  return fmt::format(
      "Peer executable path mismatch on ipc channel '{}': peer_pid=4242, peer_exe='{}', "
      "current_exe='{}'",
      postfix, peer, own);
}

struct AdmissionCase {
  const char* label;
  AdmissionFacts facts;
  bool admitted;
  std::string warning;  // the one warning expected; empty: none
};
// GoogleTest finds this by argument lookup and prints the label for a parameter, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.label; }

// The service in its bundle, run by root, console owned by 501.
AdmissionFacts base_facts() {
  // These facts pass both rules: root is admitted whoever owns the console, and the two paths are
  // equal. A case changes only what it is about, so its result can be traced to that change.
  return AdmissionFacts{.postfix = "_service",
                        .peer_uid = 0,
                        .console_uid = 501,
                        .peer_pid = 4242,
                        .peer_path = in_bundle("service"),
                        .own_path = in_bundle("service"),
                        .app_name = "CorvendRemote"};
}
template <class F>
AdmissionFacts with(F change) {
  // Works on a fresh copy, so no case sees the changes of another.
  AdmissionFacts facts = base_facts();
  change(facts);
  return facts;
}

class AdmissionTableTest : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionTableTest, DecidesAndLogs) {
  const AdmissionCase& c = GetParam();
  CaptureForTesting capture;
  // A new throttle for each case. A shared one would hold back the uid warnings of later cases,
  // since they all happen at the same instant.
  LogThrottle throttle(5s);
  EXPECT_EQ(admit_with_facts(c.facts, throttle, kStart), c.admitted);
  const auto entries = capture.entries();
  if (c.warning.empty()) {
    // The streamed part is evaluated only if the check fails, and then there is at least one
    // entry, so front() is never called on an empty list.
    EXPECT_TRUE(entries.empty()) << entries.front().message;
    return;
  }
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::Warn);
  EXPECT_EQ(entries[0].target, kTarget);
  EXPECT_EQ(entries[0].message, c.warning);
}

const std::string kOwn = in_bundle("service");

// Root passes the uid rule in any case, other users only as the known console owner. The
// executable rule accepts equal paths after normalizing. On "_service" it also accepts a file in
// the same folder, provided both file names are "service" or the app name, compared without regard
// to ASCII case.
INSTANTIATE_TEST_SUITE_P(
    Facts, AdmissionTableTest,
    ::testing::Values(
        AdmissionCase{"RootRunningTheService", base_facts(), true, ""},
        AdmissionCase{"ConsoleOwner", with([](auto& f) { f.peer_uid = 501; }), true, ""},
        AdmissionCase{"OtherUserRefused", with([](auto& f) { f.peer_uid = 502; }), false,
                      uid_line("_service", "Some(502)", "Some(501)")},
        AdmissionCase{"NoConsoleOwnerRootAdmitted", with([](auto& f) { f.console_uid.reset(); }),
                      true, ""},
        AdmissionCase{"NoConsoleOwnerUserRefused", with([](auto& f) {
                        // The uid admitted in the ConsoleOwner case. With the owner unknown there
                        // is nothing to match it against, and only root still gets in.
                        f.peer_uid = 501;
                        f.console_uid.reset();
                      }),
                      false, uid_line("_service", "Some(501)", "None")},
        AdmissionCase{"PeerUidUnknown", with([](auto& f) { f.peer_uid.reset(); }), false,
                      uid_line("_service", "None", "Some(501)")},
        AdmissionCase{"UidRuleOnUinputToo", with([](auto& f) {
                        // The path is still the right one, so the refusal comes from the uid rule,
                        // which covers these channels as well.
                        f.postfix = "_uinput_1";
                        f.peer_uid = 7;
                      }),
                      false, uid_line("_uinput_1", "Some(7)", "Some(501)")},
        AdmissionCase{
            "PeerPidUnknown", with([](auto& f) { f.peer_pid.reset(); }), false,
            exe_line("_service", "None", "Failed to resolve peer pid on ipc channel '_service'")},
        AdmissionCase{
            "PeerPathUnknown", with([](auto& f) {
              // A path is either a value or an error. The error refuses the peer, and its text
              // goes into the log line unchanged.
              f.peer_path = trov_common::fail("Failed to query peer process path from pid 4242");
            }),
            false,
            exe_line("_service", "Some(4242)", "Failed to query peer process path from pid 4242")},
        AdmissionCase{
            "OwnPathUnknown", with([](auto& f) {
              // Without its own path the service has nothing to compare with, so it refuses the
              // peer even though the peer's path is known.
              f.own_path = trov_common::fail(
                  "Failed to resolve current executable path: No such file or directory");
            }),
            false,
            exe_line("_service", "Some(4242)",
                     "Failed to resolve current executable path: No such file or directory")},
        AdmissionCase{"SameFileSpelledDifferently",
                      with([](auto& f) { f.peer_path = fmt::format("{}//./service/", kMacOS); }),
                      true, ""},
        AdmissionCase{"MainExecutableBeside",
                      with([](auto& f) { f.peer_path = in_bundle("CorvendRemote"); }), true, ""},
        AdmissionCase{"NameComparedIgnoringAsciiCase",
                      with([](auto& f) { f.peer_path = in_bundle("corvendremote"); }), true, ""},
        AdmissionCase{"ServiceNameBesideIgnoringCase",
                      with([](auto& f) { f.peer_path = in_bundle("SERVICE"); }), true, ""},
        AdmissionCase{"OwnFileNamedAfterTheApp", with([](auto& f) {
                        // The reverse of MainExecutableBeside: the names may differ in either
                        // direction.
                        f.peer_path = in_bundle("service");
                        f.own_path = in_bundle("CorvendRemote");
                      }),
                      true, ""},
        AdmissionCase{"CopyInAnotherFolder",
                      with([](auto& f) { f.peer_path = "/Users/eve/CorvendRemote"; }), false,
                      exe_line("_service", "Some(4242)",
                               mismatch_error("_service", "/Users/eve/CorvendRemote", kOwn))},
        AdmissionCase{"RelaxationOnlyOnService", with([](auto& f) {
                        // The same pair of files is admitted on "_service". Here only the
                        // service's own executable counts.
                        f.postfix = "_uinput_1";
                        f.peer_path = in_bundle("CorvendRemote");
                      }),
                      false,
                      exe_line("_uinput_1", "Some(4242)",
                               mismatch_error("_uinput_1", in_bundle("CorvendRemote"), kOwn))},
        AdmissionCase{"OwnExecutableOnUinput", with([](auto& f) { f.postfix = "_uinput_1"; }), true,
                      ""},
        AdmissionCase{"OtherNameBeside", with([](auto& f) { f.peer_path = in_bundle("helper"); }),
                      false,
                      exe_line("_service", "Some(4242)",
                               mismatch_error("_service", in_bundle("helper"), kOwn))},
        AdmissionCase{"OwnFileNotABundleName", with([](auto& f) {
                        // The running file needs one of the two names as well, so a renamed
                        // service does not admit the main executable beside it.
                        f.peer_path = in_bundle("CorvendRemote");
                        f.own_path = in_bundle("service2");
                      }),
                      false,
                      exe_line("_service", "Some(4242)",
                               mismatch_error("_service", in_bundle("CorvendRemote"),
                                              in_bundle("service2")))},
        AdmissionCase{"CustomAppName", with([](auto& f) {
                        // The configured name replaces the built-in one, and its case is ignored
                        // in the same way: "ACME" matches "Acme".
                        f.app_name = "Acme";
                        f.peer_path = in_bundle("ACME");
                      }),
                      true, ""},
        AdmissionCase{"BuiltinNameNoLongerCountsUnderCustomName", with([](auto& f) {
                        f.app_name = "Acme";
                        f.peer_path = in_bundle("CorvendRemote");
                      }),
                      false,
                      exe_line("_service", "Some(4242)",
                               mismatch_error("_service", in_bundle("CorvendRemote"), kOwn))},
        AdmissionCase{"OnlyAsciiLettersFold", with([](auto& f) {
                        // The first letters are the byte pairs C3 84 and C3 A4. Only ASCII letters
                        // are folded, so these bytes stay different although the rest of the name
                        // would match.
                        f.app_name = "\xC3\x84rger";              // Ärger
                        f.peer_path = in_bundle("\xC3\xA4RGER");  // äRGER
                      }),
                      false,
                      exe_line("_service", "Some(4242)",
                               mismatch_error("_service", in_bundle("\xC3\xA4RGER"), kOwn))},
        AdmissionCase{
            "NoParentFolder", with([](auto& f) {
              // The root folder has no file name of its own and cannot count as a neighbour of
              // "/service".
              f.peer_path = "/";
              f.own_path = "/service";
            }),
            false,
            exe_line("_service", "Some(4242)", mismatch_error("_service", "/", "/service"))}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(AdmissionTest, ProtectedPostfixes) {
  // "_service" has to match as a whole, while "_uinput_" is a prefix that may have nothing behind
  // it.
  for (const char* p : {"_service", "_uinput_", "_uinput_1"})
    EXPECT_TRUE(is_protected_postfix(p)) << p;
  // Near misses: a longer name, a missing underscore at either end, the prefix in the middle, and
  // different case, which does matter here.
  for (const char* p : {"", "_servicex", "service", "_uinput", "x_uinput_1", "_SERVICE"})
    EXPECT_FALSE(is_protected_postfix(p)) << p;
}

// Twenty refusals within a second give one line; the first refusal more than 5 s after it
// stands for itself and the 19 held back. Executable refusals are never held back and do not
// touch the uid throttle.
TEST(AdmissionTest, UidRefusalsShareOneFiveSecondThrottle) {
  CaptureForTesting capture;
  LogThrottle throttle(5s);
  const AdmissionFacts stranger = with([](auto& f) { f.peer_uid = 502; });
  const AdmissionFacts on_uinput = with([](auto& f) {
    f.peer_uid = 502;
    f.postfix = "_uinput_3";
  });
  const AdmissionFacts wrong_exe = with([](auto& f) { f.peer_path = in_bundle("helper"); });
  // The times run from 0 to 950 ms. Even rounds use "_service" and odd ones "_uinput_3", so the
  // single uid line names "_service", the channel of round 0.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(admit_with_facts(i % 2 ? on_uinput : stranger, throttle, kStart + i * 50ms));
    EXPECT_FALSE(admit_with_facts(wrong_exe, throttle, kStart + i * 50ms));
  }
  EXPECT_EQ(capture.count(uid_line("_service", "Some(502)", "Some(501)")), 1u);
  EXPECT_EQ(capture.count(exe_line("_service", "Some(4242)",
                                   mismatch_error("_service", in_bundle("helper"), kOwn))),
            20u);
  // One uid line and 20 executable lines. No other message may appear.
  EXPECT_EQ(capture.messages().size(), 21u);

  // Empties the captured messages only; the throttle still remembers its last line and the 19
  // refusals it held back.
  capture.clear();
  // One millisecond short of the interval, so this refusal is held back too and raises the number
  // to 20.
  EXPECT_FALSE(admit_with_facts(stranger, throttle, kStart + 4999ms));
  EXPECT_TRUE(capture.messages().empty());
  // The interval counts from the last line written, at 0 ms, not from the last refusal at 4999 ms.
  // The new line names the channel of the current refusal and stands for 20 held back plus itself,
  // hence x21.
  EXPECT_FALSE(admit_with_facts(on_uinput, throttle, kStart + 5001ms));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{uid_line("_uinput_3", "Some(502)", "Some(501)") + " (x21)"});
}

TEST(AdmissionTest, TwentyHeldBackShowAsX20) {
  CaptureForTesting capture;
  LogThrottle throttle(5s);
  const AdmissionFacts stranger = with([](auto& f) { f.peer_uid = 502; });
  for (int i = 0; i < 20; ++i) admit_with_facts(stranger, throttle, kStart + i * 50ms);
  // The first of the 20 refusals was logged and 19 were held back. With this one added the suffix
  // reads x20.
  admit_with_facts(stranger, throttle, kStart + 6s);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{uid_line("_service", "Some(502)", "Some(501)"),
                                      uid_line("_service", "Some(502)", "Some(501)") + " (x20)"}));
}

// Over real sockets: the facts come from the kernel.
class RealPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all.
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: peers must pass the uid rule or run as another uid";
  }
  static std::string active_uid() {
    struct stat st {};
    // The owner of the console device is the active user. The value depends on the machine, so it
    // is read here rather than assumed.
    return ::stat("/dev/console", &st) == 0 ? fmt::format("Some({})", st.st_uid) : "None";
  }
};

TEST_F(RealPeerTest, OwnExecutableAsRootIsAdmitted) {
  int fds[2];
  // Both ends belong to this process, so the kernel names the test itself as the peer: same pid,
  // same executable, uid 0.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  CaptureForTesting capture;
  EXPECT_TRUE(admit_peer(fds[0], "_service"));
  EXPECT_TRUE(admit_peer(fds[0], "_uinput_0"));
  EXPECT_TRUE(capture.messages().empty());
  const AdmissionFacts facts = read_admission_facts(fds[0], "_service");
  EXPECT_EQ(facts.peer_pid, ::getpid());
  EXPECT_EQ(facts.peer_uid, 0u);
  ASSERT_TRUE(facts.peer_path.has_value());
  EXPECT_EQ(facts.peer_path, facts.own_path);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A listener in a 0777 scratch folder that other uids can connect to.
struct Listener {
  // Must stay the first member: path is initialized from it, and members are set up in the order
  // of declaration.
  platform::testing::ScratchDir dir;
  std::string path = dir / "sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};

  bool start() {
    ::chmod(dir.path().c_str(), 0777);
    addr.sun_family = AF_UNIX;
    // At most one byte less than the array is copied. The address was zeroed, so the last byte
    // stays zero and ends the string even if the path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The socket file exists only after bind, so its mode can be opened up only then. The umask
    // may have removed the write permission that other uids need to connect.
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::chmod(path.c_str(), 0666) == 0 && ::listen(fd, 4) == 0;
  }
  ~Listener() { ::close(fd); }
};

TEST_F(RealPeerTest, OtherUidIsRefusedWithItsCredentials) {
  Listener listener;
  ASSERT_TRUE(listener.start());
  int hold[2];
  // The pipe keeps the child alive: it blocks on reading until the parent has looked up its
  // credentials and path.
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after giving up uid 0 the process may no longer change it.
    // Both precede connect, as the kernel records the credentials at that moment. The exit codes 2
    // and 3 tell which step failed.
    if (::setresgid(12345, 12345, 12345) != 0 || ::setresuid(12345, 12345, 12345) != 0) ::_exit(2);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&listener.addr), sizeof listener.addr) != 0)
      ::_exit(3);
    char byte;
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const int accepted = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  CaptureForTesting capture;
  LogThrottle throttle(5s);
  // The child is a fork and runs the same executable, so only its uid can be the reason for the
  // refusal.
  EXPECT_FALSE(admit_with_facts(read_admission_facts(accepted, "_service"), throttle, kStart));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{uid_line("_service", "Some(12345)", active_uid().c_str())});
  // Releases the child, whose exit code 0 then confirms that it had changed its ids and connected.
  ASSERT_EQ(::write(hold[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(accepted);
  ::close(hold[0]);
  ::close(hold[1]);
}

TEST_F(RealPeerTest, OtherExecutableIsRefusedWithItsPath) {
  const char* python = "/usr/bin/python3";
  if (::access(python, X_OK) != 0) GTEST_SKIP() << "no python3 to run a foreign client";
  Listener listener;
  ASSERT_TRUE(listener.start());
  // The client inherits root and thus passes the uid rule. It sleeps after connecting so that its
  // process still exists when its path is looked up.
  platform::testing::ChildProcess client(python, {"-c",
                                                  "import socket,sys,time\n"
                                                  "s=socket.socket(socket.AF_UNIX)\n"
                                                  "s.connect(sys.argv[1])\n"
                                                  "time.sleep(30)\n",
                                                  listener.path});
  ASSERT_GT(client.pid(), 0);
  const int accepted = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Read separately to build the expected line, since the path found for the process may differ
  // from the one it was started with, for instance behind a symbolic link.
  const AdmissionFacts facts = read_admission_facts(accepted, "_service");
  ASSERT_TRUE(facts.peer_path.has_value()) << facts.peer_path.error().text();
  ASSERT_TRUE(facts.own_path.has_value()) << facts.own_path.error().text();
  CaptureForTesting capture;
  EXPECT_FALSE(admit_peer(accepted, "_service"));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{exe_line(
                "_service", fmt::format("Some({})", client.pid()).c_str(),
                fmt::format("Peer executable path mismatch on ipc channel '_service': peer_pid={}, "
                            "peer_exe='{}', current_exe='{}'",
                            client.pid(), *facts.peer_path, *facts.own_path))});
  ::close(accepted);
}

TEST(AdmissionTest, OrdinaryChannelsAreNotExamined) {
  CaptureForTesting capture;
  // The descriptor -1 has no peer to look up. Being admitted without a message shows that
  // unprotected channels are let through before any facts are needed.
  EXPECT_TRUE(admit_peer(-1, ""));
  EXPECT_TRUE(admit_peer(-1, "_other"));
  EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
}  // namespace corvend_remote::ipc::ipc_auth
