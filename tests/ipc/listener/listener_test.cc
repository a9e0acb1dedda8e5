/*
 * Drives the listener over real Unix sockets in a temporary folder: the probe that judges whether
 * a server still answers at a path, the bind that clears leftovers first, and the accept loop that
 * hands connections to a handler. FakeServer, a forked child, plays the server already in place,
 * with a reply and a uid of the test's choosing. Single calls run to their end on the fixture's
 * io_; tests in which a client talks to the accept loop spawn both on an io_context of their own
 * and stop it once the outcome is known.
 */
#include "src/ipc/listener/listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "libs/trov_common/src/log/log.h"
#include "src/ipc/data/data_json.h"
#include "tests/ipc/listener/fake_server.h"

#include <sys/un.h>

namespace corvend_remote::ipc {
namespace {

namespace asio = boost::asio;
using testing::FakeServer;
using trov_common::log::CaptureForTesting;

constexpr uid_t kOtherUid = 502;

std::string frame(std::string_view payload) {
  auto header = trov_common::bytes_codec::frame_header_for(payload.size());
  std::string out(reinterpret_cast<const char*>(header->bytes.data()), header->size);
  out.append(payload);
  return out;
}

// A default ConfigPair is enough: what sets this reply apart from an empty SyncConfig is that
// value is present at all.
std::string full_sync_reply() {
  msg::SyncConfig reply;
  reply.value = ConfigPair{};
  return frame(data_to_json(Data(reply)));
}

// Runs `body` on `io` to its end. A bound acceptor lives on `io`, so `io` must outlive it.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(body)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // An io_context that ran out of work counts as stopped, and without this run() would return at
  // once on the second use.
  io.restart();
  io.run();
  return std::move(*out);
}

std::optional<std::string> read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array. The
    // path is kept short because sun_path must hold it with the socket's name added.
    char tmpl[] = "/tmp/h10-listen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    dir_ = root_ + "/d";
    // The mask cuts the mode given to mkdir, so the chmod after it sets 0711 exactly; a "_service"
    // bind then finds a folder with nothing to repair.
    ASSERT_EQ(::mkdir(dir_.c_str(), 0711), 0);
    ::chmod(dir_.c_str(), 0711);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string socket_path(std::string_view postfix = "_service") const {
    return dir_ + "/ipc" + std::string(postfix);
  }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  template <class T>
  T run(asio::awaitable<T> body) {
    return run_on(io_, std::move(body));
  }
  asio::io_context io_;
  std::string root_;
  std::string dir_;
};

// ---- the liveness probe ----

enum class Reply { None, Silent, EmptySync, FullSync, OtherKind, Garbage };

// With Reply::None no server is started and no socket file exists. Silent starts one that takes
// the connection and never writes.
struct ProbeCase {
  const char* label;
  const char* postfix;
  Reply reply;
  bool other_uid;
  bool live;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.label; }

class ProbeTest : public ListenerTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, CountsOnlyOurOwnAnsweringServer) {
  const ProbeCase& c = GetParam();
  if (c.other_uid && ::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another uid";
  std::optional<std::string> reply;
  switch (c.reply) {
    case Reply::None:
    case Reply::Silent:
      break;
    case Reply::EmptySync:
      reply = frame(data_to_json(Data(msg::SyncConfig{})));
      break;
    case Reply::FullSync:
      reply = full_sync_reply();
      break;
    case Reply::OtherKind:
      reply = frame(data_to_json(Data(msg::Options{})));
      break;
    case Reply::Garbage:
      reply = frame("hello");
      break;
  }
  std::optional<FakeServer> server;
  if (c.reply != Reply::None) {
    server.emplace(socket_path(c.postfix), reply, c.other_uid ? kOtherUid : ::geteuid());
    // Set once the child is listening, so the probe cannot come too early and take a slow start
    // for a dead server.
    ASSERT_TRUE(server->ready());
  }
  CaptureForTesting capture;
  EXPECT_EQ(run(ipc_probe_live_server_at(c.postfix, socket_path(c.postfix))), c.live);
  EXPECT_EQ(capture.entries().size(), 0u);  // the probe logs nothing
}

// A "_service" server counts as live only if it runs under our uid and returns a SyncConfig with a
// value. For "_x" a connection to a server of our uid is enough, which the silent one shows.
// StaysSilent on "_service" depends on the probe giving up by itself, since the child keeps the
// connection open. OtherUidAnswersBothRecords gives the very reply of the live case, so the uid
// alone decides.
INSTANTIATE_TEST_SUITE_P(
    Servers, ProbeTest,
    ::testing::Values(
        ProbeCase{"NobodyListens", "_service", Reply::None, false, false},
        ProbeCase{"AnswersBothRecords", "_service", Reply::FullSync, false, true},
        ProbeCase{"AnswersEmptySync", "_service", Reply::EmptySync, false, false},
        ProbeCase{"AnswersAnotherKind", "_service", Reply::OtherKind, false, false},
        ProbeCase{"AnswersGarbage", "_service", Reply::Garbage, false, false},
        ProbeCase{"StaysSilent", "_service", Reply::Silent, false, false},
        ProbeCase{"OtherUidAnswersBothRecords", "_service", Reply::FullSync, true, false},
        ProbeCase{"OrdinaryChannelNeedsOnlyAConnect", "_x", Reply::Silent, false, true},
        ProbeCase{"OrdinaryChannelOtherUid", "_x", Reply::Silent, true, false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---- set-up ----

TEST_F(ListenerTest, LeftoversOfADeadServerAreReplaced) {
  const std::string p = socket_path();
  { std::ofstream(p) << "stale"; }
  { std::ofstream(p + ".pid") << "999999\n"; }
  ::chmod((p + ".pid").c_str(), 0644);
  CaptureForTesting capture;
  auto acceptor = run(ipc_bind_listener_at("_service", p));
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Other users may pass through the 0711 folder and connect to a 0666 socket, but they cannot
  // list the folder.
  EXPECT_EQ(mode_of(p), 0666u);
  EXPECT_EQ(read_file(p + ".pid"), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(p + ".pid"), 0600u);
  EXPECT_EQ(mode_of(dir_), 0711u);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Started protected ipc service server: postfix=_service"});
}

// The fixture's folder has 0711 and an ordinary channel wants 0700, so the mode is set beforehand
// and no repair comes into play.
TEST_F(ListenerTest, OrdinaryChannelIsPrivate) {
  ::chmod(dir_.c_str(), 0700);
  CaptureForTesting capture;
  auto acceptor = run(ipc_bind_listener_at("_x", socket_path("_x")));
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  EXPECT_EQ(mode_of(socket_path("_x")), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_TRUE(capture.contains("Started ipc_x server at path: " + socket_path("_x")));
}

TEST_F(ListenerTest, ALiveServerKeepsItsSocketAndTheBindFails) {
  // The reply carries a value, so the probe finds this server live and its socket is left in
  // place; the bind then meets a name in use.
  FakeServer server(socket_path(), full_sync_reply());
  ASSERT_TRUE(server.ready());
  CaptureForTesting capture;
  auto acceptor = run(ipc_bind_listener_at("_service", socket_path()));
  ASSERT_FALSE(acceptor);
  EXPECT_EQ(acceptor.error().message, "Address already in use");
  EXPECT_TRUE(capture.contains("Failed to start ipc_service server at path " + socket_path() +
                               ": Address already in use"));
  // Just the one probe connects: there is no pid file to ask for a second, and a bind does not
  // connect. It is counted before the probe below adds another.
  EXPECT_EQ(server.connections(), 1);
  // The other server is still reachable.
  EXPECT_TRUE(run(ipc_probe_live_server_at("_service", socket_path())));
}

struct PidProbeCase {
  const char* label;
  std::function<std::string(pid_t server)> pid_text;
  int probes;
};

void PrintTo(const PidProbeCase& c, std::ostream* os) { *os << c.label; }

class PidProbeTest : public ListenerTest, public ::testing::WithParamInterface<PidProbeCase> {};

TEST_P(PidProbeTest, APidFileNamingOurProgramAddsAProbe) {
  // Answers a pull without records: dead, so both probes run and the socket is replaced.
  FakeServer server(socket_path(), frame(data_to_json(Data(msg::SyncConfig{}))));
  ASSERT_TRUE(server.ready());
  { std::ofstream(socket_path() + ".pid") << GetParam().pid_text(server.pid()); }
  auto acceptor = run(ipc_bind_listener_at("_service", socket_path()));
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  // The child notes a connection before it replies, and the bind has waited for the replies, so
  // the count is complete here.
  EXPECT_EQ(server.connections(), GetParam().probes);
}

// A pid file that names our program adds one probe to the usual one. SameName wraps the pid in a
// space and a newline, which must be tolerated. Process 1 is expected to run under another name,
// 2147483647 is above any pid Linux hands out, and "x" is no number; these three stay at one
// probe.
INSTANTIATE_TEST_SUITE_P(
    PidFiles, PidProbeTest,
    ::testing::Values(
        // The fake server is a fork of this test: same process name.
        PidProbeCase{"SameName", [](pid_t p) { return " " + std::to_string(p) + "\n"; }, 2},
        PidProbeCase{"OtherName", [](pid_t) { return std::string("1"); }, 1},
        PidProbeCase{"NoSuchProcess", [](pid_t) { return std::string("2147483647"); }, 1},
        PidProbeCase{"Unreadable", [](pid_t) { return std::string("x"); }, 1}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(ListenerTest, ANonEmptyDirectoryInPlaceOfTheSocketStopsTheBind) {
  ASSERT_EQ(::mkdir(socket_path().c_str(), 0700), 0);
  { std::ofstream(socket_path() + "/inner") << "x"; }
  CaptureForTesting capture;
  // The failed cleanup is only logged and the set-up goes on, so the error returned is that of the
  // bind itself.
  auto acceptor = run(ipc_bind_listener_at("_service", socket_path()));
  ASSERT_FALSE(acceptor);
  EXPECT_EQ(acceptor.error().message, "Address already in use");
  EXPECT_TRUE(capture.contains("Failed to remove stale ipc socket via secure parent fd"));
  EXPECT_TRUE(exists(socket_path() + "/inner"));
}

TEST_F(ListenerTest, AnEmptyDirectoryInPlaceOfTheSocketIsRemoved) {
  ASSERT_EQ(::mkdir(socket_path().c_str(), 0700), 0);
  auto acceptor = run(ipc_bind_listener_at("_service", socket_path()));
  ASSERT_TRUE(acceptor) << acceptor.error().message;
}

// Mode 0777 is wrong for "_service", so the folder check reports a repair, and a repair is what
// triggers the scrub.
TEST_F(ListenerTest, ARepairedFolderIsScrubbedBeforeTheBind) {
  ::chmod(dir_.c_str(), 0777);
  const std::string p = socket_path();
  { std::ofstream(p + ".pid") << "1"; }
  struct stat before {};
  // Without this check a failed lstat would leave inode 0, and the comparison below would pass for
  // nothing.
  ASSERT_EQ(::lstat((p + ".pid").c_str(), &before), 0);
  auto acceptor = run(ipc_bind_listener_at("_service", p));
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  EXPECT_EQ(mode_of(dir_), 0711u);
  struct stat after {};
  ASSERT_EQ(::lstat((p + ".pid").c_str(), &after), 0);
  // Removed by the scrub and made anew, not rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(p + ".pid"), std::to_string(::getpid()));
}

TEST_F(ListenerTest, ASymlinkedFolderStopsTheSetUp) {
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  auto acceptor = run(ipc_bind_listener_at("_service", link + "/ipc_service"));
  ASSERT_FALSE(acceptor);
  EXPECT_EQ(acceptor.error().message,
            "failed to open ipc parent dir (no-follow): postfix=_service, "
            "parent=" +
                link + ", err=Not a directory");
  EXPECT_FALSE(exists(dir_ + "/ipc_service"));
}

// ---- accepting ----

TEST_F(ListenerTest, AdmittedConnectionsGetATaskOfTheirOwn) {
  asio::io_context io;
  std::vector<std::string> served;
  std::optional<bool> first_answered;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto acceptor = co_await ipc_bind_listener_at("_service", socket_path());
        // ASSERT macros leave with a plain return, which a coroutine does not allow, so a failure
        // is noted here and left by co_return.
        EXPECT_TRUE(acceptor);
        if (!acceptor) co_return;
        asio::co_spawn(io,
                       ipc_accept_connections(
                           std::move(*acceptor), "_service",
                           [&](IpcConnection c, std::string postfix) -> asio::awaitable<void> {
                             served.push_back(postfix);
                             co_await ipc_send(c, Data(msg::SyncConfig{}));
                             // Holds the connection open until the client goes.
                             co_await ipc_next(c);
                           }),
                       asio::detached);
        // Two clients at once: the second is served while the first is still open.
        auto a = co_await ipc_connect(socket_path(), std::chrono::seconds(5));
        auto b = co_await ipc_connect(socket_path(), std::chrono::seconds(5));
        EXPECT_TRUE(a && b);
        if (!a || !b) co_return;
        // The second client is read first. A loop that served one client at a time would still be
        // held by the first handler, and this wait would run out after 5 seconds.
        auto reply_b = co_await ipc_next_timeout(*b, std::chrono::seconds(5));
        auto reply_a = co_await ipc_next_timeout(*a, std::chrono::seconds(5));
        first_answered = reply_a && *reply_a && reply_b && *reply_b;
        // Both handlers are still waiting for their clients, so the run has to be ended by hand.
        io.stop();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(first_answered, true);
  EXPECT_EQ(served, (std::vector<std::string>{"_service", "_service"}));
}

// A frame one byte over the "_service" maximum: refused there from its header alone, while
// other channels, protected or not, take it whole.
struct MaximumCase {
  const char* label;
  const char* postfix;
  bool accepted;
};

class ChannelMaximumTest : public ListenerTest, public ::testing::WithParamInterface<MaximumCase> {};

TEST_P(ChannelMaximumTest, AFrameOverTheServiceMaximum) {
  const MaximumCase& c = GetParam();
  std::string json = R"({"t":"Test","x":")";
  // The opening text has 17 characters and the closing quote and brace 2, so kServiceMaxPayload -
  // 18 letters fill the gap: 17 + (max - 18) + 2 = max + 1.
  json.append(kServiceMaxPayload + 1 - json.size() - 2, 'a');
  json += "\"}";
  ASSERT_EQ(json.size(), kServiceMaxPayload + 1);
  const auto header = trov_common::bytes_codec::frame_header_for(json.size());
  ASSERT_TRUE(header);

  asio::io_context io;
  std::optional<IpcNextResult> got;
  // If no outcome comes, this stops the loop after 20 seconds and got stays empty.
  asio::steady_timer guard(io, std::chrono::seconds(20));
  guard.async_wait([&](auto) { io.stop(); });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto acceptor = co_await ipc_bind_listener_at(c.postfix, socket_path(c.postfix));
        EXPECT_TRUE(acceptor);
        if (!acceptor) co_return;
        asio::co_spawn(io,
                       ipc_accept_connections(
                           std::move(*acceptor), c.postfix,
                           [&](IpcConnection connection, std::string) -> asio::awaitable<void> {
                             got = co_await ipc_next(connection);
                             io.stop();
                           }),
                       asio::detached);
        LocalSocket client(io);
        co_await client.async_connect(
            asio::local::stream_protocol::endpoint(socket_path(c.postfix)), asio::use_awaitable);
        co_await asio::async_write(client, asio::buffer(header->bytes.data(), header->size),
                                   asio::use_awaitable);
        // Only the header on "_service": the refusal must not wait for the payload.
        if (c.accepted) co_await asio::async_write(client, asio::buffer(json), asio::use_awaitable);
        // Keeps the client open, since its closing could reach the server as an end of stream in
        // place of the refusal. The 30 seconds outlast the 20 of guard, so this timer never
        // decides the outcome.
        asio::steady_timer hold(io, std::chrono::seconds(30));
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value()) << "no outcome in time";
  if (c.accepted) {
    ASSERT_TRUE(*got) << got->error().message;
    ASSERT_TRUE(got->value().has_value());
    EXPECT_TRUE(std::holds_alternative<msg::Test>(*got->value()));
  } else {
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message, "Too big packet");
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelMaximumTest,
                         ::testing::Values(MaximumCase{"Service", "_service", false},
                                           MaximumCase{"Main", "", true},
                                           MaximumCase{"Uinput", "_uinput_0", true}),
                         [](const auto& tp) { return std::string(tp.param.label); });

TEST_F(ListenerTest, AcceptErrorsFromExhaustedDescriptorsDoNotSpin) {
  ::chmod(dir_.c_str(), 0700);
  const std::string path = socket_path("_x");
  auto acceptor = run(ipc_bind_listener_at("_x", path));
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  // Connected before the descriptors run out. The kernel completes the connect without an accept,
  // so a client is waiting and the accept attempts have something to fail on.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  CaptureForTesting capture;
  // One record first: the sanitizer's type check opens a pipe for a type it has not seen, and
  // there will be no descriptor for it below.
  LOG_ERROR("corvend_remote::ipc", "Couldn't get client: {}", "warm-up");
  // Use up every descriptor the limit allows, so the accept fails for as long as it runs.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit bounds descriptor numbers, not their count. With 12 as the highest open one it
  // becomes 13, which permits 0 to 12; the opens below then fill the gaps. Only the soft limit
  // goes down, so it can be raised again without privileges.
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  const rlimit tight{static_cast<rlim_t>(highest + 1), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> spent;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spent.push_back(fd);
  asio::co_spawn(io_,
                 ipc_accept_connections(
                     std::move(*acceptor), "_x",
                     [](IpcConnection, std::string) -> asio::awaitable<void> { co_return; }),
                 asio::detached);
  io_.restart();
  // The accept loop would not end by itself, so the run is cut off by time.
  io_.run_for(std::chrono::milliseconds(500));
  for (int fd : spent) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(client);

  // 24 is EMFILE on Linux. The warm-up record has other text and is not counted.
  const std::string expected =
      "Couldn't get client: Os { code: 24, message: \"Too many open files\" }";
  const std::size_t errors = capture.count(expected);
  // One error per pause, not one per turn of the loop.
  EXPECT_GE(errors, 2u) << (capture.messages().empty() ? "" : capture.messages().front());
  // Two or more errors show that the loop tries again; at most 10 in 500 ms means pauses of about
  // 50 ms or longer.
  EXPECT_LE(errors, 10u);
}

}  // namespace
}  // namespace corvend_remote::ipc
