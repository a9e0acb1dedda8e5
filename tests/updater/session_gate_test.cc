/*
 * Exercises no_active_session against fake agents listening on Unix sockets in a temporary folder.
 * The fixture fills SessionGateOptions so that the user list comes from small shell scripts, the
 * sockets sit in per-uid subfolders and the expected agent executable is a link to the running
 * test binary. A fake agent runs on a thread of this process or in a forked child that switches
 * uid, and serves one connection with a scripted Reply. It has to be listening before the gate is
 * called, so both agent constructors settle that before they return. The tests check the gate's
 * verdict and, where it matters, the request the agent received.
 */
#include "src/updater/session_gate.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/ipc/data/data.h"
#include "src/ipc/data/data_json.h"
#include "tests/updater/updater_test_util.h"

namespace corvend_remote::updater {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;
using testing::write_file;

constexpr char kRequest[] = R"({"t":"HasNoActiveConns","c":null})";

std::string frame(const std::string& payload) {
  auto header = trov_common::bytes_codec::frame_header_for(payload.size());
  return std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + payload;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A client that has already given up, as in the late-reply case, could otherwise raise SIGPIPE
    // and end the whole test process; with this flag the call just fails.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one length-prefixed frame; none when the stream ends first.
std::optional<std::string> read_frame(int fd) {
  char first = 0;
  if (!read_exact(fd, &first, 1)) return std::nullopt;
  // The low two bits of the first byte hold the header size minus one, so a header is 1 to 4 bytes
  // long. A first byte of 0x84 means one byte, value 132, and 132 >> 2 = 33 payload bytes, the
  // length of kRequest.
  const std::size_t header_size = (static_cast<unsigned char>(first) & 3u) + 1;
  unsigned char header[4] = {static_cast<unsigned char>(first), 0, 0, 0};
  if (header_size > 1 && !read_exact(fd, reinterpret_cast<char*>(header) + 1, header_size - 1)) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  // The header is little-endian. Bytes 0x91 0x01 give 0x191 = 401, and 401 >> 2 = 100 payload
  // bytes. Widening each byte first keeps the shift by 24 out of signed int.
  for (std::size_t i = 0; i < header_size; ++i) value |= std::uint32_t{header[i]} << (8 * i);
  std::string payload(value >> 2, '\0');
  if (!read_exact(fd, payload.data(), payload.size())) return std::nullopt;
  return payload;
}

// How the fake agent answers the one request it reads.
enum class Reply { kIdle, kBusy, kNull, kOtherKind, kLate, kCloseSilently };

// Builds only the message text. kLate and kCloseSilently fall into the idle default because
// serve_one handles the delay and the silence; a late reply must say "idle", or the test could not
// tell lateness from a busy answer.
std::string reply_payload(Reply reply) {
  switch (reply) {
    case Reply::kBusy:
      return ipc::data_to_json(ipc::Data(ipc::msg::HasNoActiveConns{false}));
    case Reply::kNull:
      return ipc::data_to_json(ipc::Data(ipc::msg::HasNoActiveConns{}));
    case Reply::kOtherKind:
      return ipc::data_to_json(ipc::Data(ipc::msg::ControlPermissionsRemoteModify{true}));
    default:
      return ipc::data_to_json(ipc::Data(ipc::msg::HasNoActiveConns{true}));
  }
}

// Listens on `path`; returns the socket or -1. With `uid`, drops to it before listening, so
// the connecting side sees that uid as the peer.
int listen_at(const std::string& path, std::optional<uid_t> uid = std::nullopt) {
  // bind creates the socket file but not its folder.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds leaves the zeroed last byte as terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // The group goes first, since a process that has given up root may no longer change it. The
  // switch covers real, effective and saved ids of the whole process and cannot be undone, so only
  // the forked ChildAgent passes a uid. bind comes earlier because the folder belongs to the
  // original user.
  if (uid && (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)) {
    return -1;
  }
  if (::listen(fd, 4) != 0) return -1;
  return fd;
}

// Serves one connection on `listen_fd` as `reply` says; returns the request payload read.
std::string serve_one(int listen_fd, Reply reply, milliseconds late_by) {
  const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return "<accept failed>";
  // The request is read even when no reply will follow, so kCloseSilently means "asked, then hung
  // up". The fallback text can never equal kRequest, so a missing frame shows up in comparisons.
  const std::string request = read_frame(conn).value_or("<no frame>");
  if (reply == Reply::kLate) std::this_thread::sleep_for(late_by);
  if (reply != Reply::kCloseSilently) {
    (void)write_all(conn, frame(reply_payload(reply)));
    // Hold the connection until the client is done with it.
    char byte;
    // The read returns 0 once the client closes its end. Closing here first would mix a hang-up
    // into the cases that test the reply alone.
    while (::read(conn, &byte, 1) > 0) {
    }
  }
  ::close(conn);
  return request;
}

// A fake agent on a thread of this process: same uid, same executable as the test.
class ThreadAgent {
 public:
  // Listening starts on the calling thread, so the gate can connect as soon as the constructor
  // returns; the connection waits in the backlog until the thread accepts it. If listening fails,
  // no thread starts and started() is false.
  ThreadAgent(const std::string& path, Reply reply, milliseconds late_by = milliseconds(0)) {
    const int fd = listen_at(path);
    if (fd < 0) return;
    thread_ = std::thread([this, fd, reply, late_by] {
      request_ = serve_one(fd, reply, late_by);
      ::close(fd);
    });
  }
  // The thread ends only after serving its one connection, so a started agent must have been
  // connected to before it is destroyed or asked for its request.
  ~ThreadAgent() { join(); }
  std::string request() {
    // Joining first is what makes reading request_ without a lock correct, as the thread writes
    // it. After the join, started() reports false, so check that beforehand.
    join();
    return request_;
  }
  bool started() const { return thread_.joinable(); }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::thread thread_;
  std::string request_;
};

// The test binary stands in for the agent: the expected agent executable is a link to it.
class SessionGateTest : public ::testing::Test {
 protected:
  SessionGateTest() {
    app_ = trov_common::paths::app_name_setting();
    const std::string macos = dir_.file("Applications/" + app_ + ".app/Contents/MacOS");
    std::filesystem::create_directories(macos);
    agent_exe_ = macos + "/" + app_;
    // The link stores the resolved path of the test binary. A link to /proc/self/exe itself would
    // mean a different file for each process that follows it.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), agent_exe_);
    options_.applications_dir = dir_.file("Applications");
    // The lambda keeps its own copy of the folder path, so it does not depend on the fixture
    // object.
    const std::string sockets = dir_.path();
    options_.agent_socket_path = [sockets](std::uint32_t uid) {
      return sockets + "/sock-" + std::to_string(uid) + "/ipc";
    };
    uids({::geteuid()});
  }

  // Makes the uid collection report exactly `list` (ascending).
  void uids(std::vector<std::uint32_t> list) {
    std::string who;
    std::string map;
    for (std::uint32_t uid : list) {
      who += "u" + std::to_string(uid) + " console\n";
      map += "u" + std::to_string(uid) + " " + std::to_string(uid) + "\n";
    }
    write_file(dir_.file("who.out"), who);
    write_file(dir_.file("who"), "#!/bin/sh\ncat '" + dir_.file("who.out") + "'\n", 0755);
    // The script takes the user name from its second argument and prints the matching uid, or
    // nothing for a name not in the map.
    write_file(dir_.file("id"),
               "#!/bin/sh\nwhile read -r n u; do [ \"$n\" = \"$2\" ] && echo \"$u\"; done < '" +
                   dir_.file("id.map") + "'\n",
               0755);
    write_file(dir_.file("id.map"), map);
    options_.tools.who_path = dir_.file("who");
    options_.tools.id_path = dir_.file("id");
    // The remaining two sources are replaced as well, so logins on the host cannot slip into the
    // list.
    options_.tools.launchctl_path = "/bin/true";
    options_.tools.console_owner = [] { return std::string(); };
  }

  std::string socket_of(std::uint32_t uid) const { return options_.agent_socket_path(uid); }

  TempDir dir_;
  std::string app_;
  std::string agent_exe_;
  SessionGateOptions options_;
};

TEST_F(SessionGateTest, IdleAgentPassesAndIsAskedWithAnEmptyRequest) {
  ThreadAgent agent(socket_of(::geteuid()), Reply::kIdle);
  ASSERT_TRUE(agent.started());
  EXPECT_TRUE(no_active_session(options_));
  // Comparing the raw text pins the wire format, not just the message kind.
  EXPECT_EQ(agent.request(), kRequest);
}

struct ReplyCase {
  const char* label;
  Reply reply;
};
// GoogleTest finds this overload by argument type and prints the label instead of the struct's
// bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.label; }

class SessionGateReplyTest : public SessionGateTest,
                             public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SessionGateReplyTest, AnythingButAConfirmedIdleCountsAsActive) {
  // The late agent answers after 400 ms, twice this limit, so its "idle" arrives when the gate
  // should have given up. The other replies ignore the delay.
  options_.reply_timeout = milliseconds(200);
  ThreadAgent agent(socket_of(::geteuid()), GetParam().reply, milliseconds(400));
  ASSERT_TRUE(agent.started());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(no_active_session(options_));
  // The agent keeps its connection open until the client leaves, so a gate without a working
  // timeout would hang or run long; the bound leaves ample slack over 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

INSTANTIATE_TEST_SUITE_P(Replies, SessionGateReplyTest,
                         ::testing::Values(ReplyCase{"Busy", Reply::kBusy},
                                           ReplyCase{"NullReply", Reply::kNull},
                                           ReplyCase{"OtherKind", Reply::kOtherKind},
                                           ReplyCase{"LateReply", Reply::kLate},
                                           ReplyCase{"ClosedWithoutReply", Reply::kCloseSilently}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(SessionGateTest, NoAgentCountsAsActive) {
  EXPECT_FALSE(no_active_session(options_)) << "no socket at all";

  // A socket file nobody listens on any more.
  const int fd = listen_at(socket_of(::geteuid()));
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Closing a listener does not remove its socket file, so this connect is refused, whereas the
  // first one found no file.
  EXPECT_FALSE(no_active_session(options_));
}

TEST_F(SessionGateTest, AgentFromAnotherExecutableCountsAsActive) {
  // A copy of the right program outside the expected place is another file.
  std::filesystem::remove(agent_exe_);
  // The copy has the same bytes but is a separate file from the one this process runs, so
  // comparing contents or names would wrongly accept it.
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), agent_exe_);
  {
    ThreadAgent agent(socket_of(::geteuid()), Reply::kIdle);
    EXPECT_FALSE(no_active_session(options_));
  }
  std::filesystem::remove(agent_exe_);
  {
    ThreadAgent agent(socket_of(::geteuid()), Reply::kIdle);
    EXPECT_FALSE(no_active_session(options_)) << "expected agent executable missing";
  }
}

TEST_F(SessionGateTest, ExpectedAgentExecutableFollowsTheApplicationName) {
  EXPECT_EQ(expected_agent_executable(options_), agent_exe_);
  // The fixture overrides the folder and socket path, so only a fresh options object shows the
  // defaults.
  SessionGateOptions defaults;
  EXPECT_EQ(expected_agent_executable(defaults),
            "/Applications/" + app_ + ".app/Contents/MacOS/" + app_);
  EXPECT_EQ(defaults.agent_socket_path(501), "/tmp/" + app_ + "-501/ipc");
}

// A fake agent in a forked child that drops to `uid` before listening.
class ChildAgent {
 public:
  ChildAgent(const std::string& path, uid_t uid, Reply reply) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    // A separate process is needed because switching uid affects the whole process. The child
    // writes one byte to the pipe once listening has worked or failed, and the parent waits for
    // it.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = listen_at(path, uid);
      const char ok = fd >= 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      // _exit skips the test framework's exit handlers and the destructors of objects copied by
      // fork, so the child cannot delete the parent's temporary folder.
      if (fd < 0) ::_exit(1);
      const std::string request = serve_one(fd, reply, milliseconds(0));
      ::_exit(request == kRequest ? 0 : 2);
    }
    ::close(ready[1]);
    char ok = '0';
    // If the fork failed or the child died early, no write end is left open, so the read returns 0
    // and started_ stays false.
    started_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~ChildAgent() {
    // The check matters because kill with -1 signals every process the caller may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  // The child's verdict once it ends: 0 when it was asked exactly once, properly.
  int exit_code(milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped now and its pid may be reused, so the destructor must not signal it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

constexpr uid_t kOtherUid = 65534;

TEST_F(SessionGateTest, AgentOfAnotherUserCountsAsActive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  // mkdtemp creates the folder with mode 0700, which a non-root uid could not search.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Path, executable and reply are all as expected for uid 0; the peer's uid is the only thing
  // wrong.
  ChildAgent agent(socket_of(0), kOtherUid, Reply::kIdle);
  ASSERT_TRUE(agent.started());
  uids({0});
  EXPECT_FALSE(no_active_session(options_));
}

TEST_F(SessionGateTest, AsksEveryUserInOrderAndStopsAtTheFirstActiveOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  uids({0, kOtherUid});
  {
    ThreadAgent root_agent(socket_of(0), Reply::kIdle);
    ChildAgent other_agent(socket_of(kOtherUid), kOtherUid, Reply::kIdle);
    ASSERT_TRUE(other_agent.started());
    EXPECT_TRUE(no_active_session(options_));
    EXPECT_EQ(root_agent.request(), kRequest);
    EXPECT_EQ(other_agent.exit_code(milliseconds(2000)), 0);
  }
  // The socket files outlive their agents, and bind fails on a path that exists, so the second
  // round needs them gone.
  std::filesystem::remove_all(dir_.file("sock-0"));
  std::filesystem::remove_all(dir_.file("sock-" + std::to_string(kOtherUid)));
  {
    ThreadAgent root_agent(socket_of(0), Reply::kBusy);
    ChildAgent other_agent(socket_of(kOtherUid), kOtherUid, Reply::kIdle);
    ASSERT_TRUE(other_agent.started());
    EXPECT_FALSE(no_active_session(options_));
    // -2 means the child was still waiting in accept after 300 ms, so nobody had connected. Its
    // destructor then kills it.
    EXPECT_EQ(other_agent.exit_code(milliseconds(300)), -2) << "second user must not be asked";
  }
}

}  // namespace
}  // namespace corvend_remote::updater
