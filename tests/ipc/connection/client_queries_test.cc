/*
 * Drives the two client queries, one for the options map and one for the proxy and websocket pair,
 * against a one-shot server on the main channel, then checks both the returned value and what the
 * config store holds afterwards. The fixture first gives the test its own socket path and seeds
 * one default and one stored option. A test then calls serve_once, which listens and queues a
 * server coroutine, and run, which drives that coroutine and the query together on the shared
 * io_context. The uid tests fork a child as the server instead, because peer credentials belong to
 * a process.
 */
#include "src/ipc/connection/client_queries.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/proxy.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/ipc/connection/connection.h"
#include "tests/ipc/connection/ipc_test_util.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace corvend_remote::ipc {
namespace {

namespace asio = boost::asio;
namespace config = trov_common::config;
using asio::local::stream_protocol;
using testing::frame;

// A server is accepted when its uid is the caller's or 0. So 502 is refused for caller 501, and
// 501 is refused for caller 0, since root trusts only root. An unknown server uid is refused as
// well.
TEST(ServerUidTest, OnlyTheCallersOwnUidOrRootMayAnswer) {
  struct Case {
    std::optional<uid_t> server;
    uid_t caller;
    bool trusted;
  } cases[] = {{501, 501, true},           {0, 501, true}, {502, 501, false},
               {std::nullopt, 501, false}, {0, 0, true},   {501, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_trusted_server_uid(c.server, c.caller), c.trusted)
        << (c.server ? std::to_string(*c.server) : "none") << " for " << c.caller;
  }
}

// What the test's main-channel server does with the one connection it accepts.
struct Reply {
  const char* label;
  std::optional<std::string> bytes;  // written after the request; none: close at once
  bool listening = true;             // false: no server at all
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a failing parameter
// instead of a dump of its bytes.
void PrintTo(const Reply& r, std::ostream* os) { *os << r.label; }

// A private HOME and application name, so the main channel is a socket of this test alone.
class QueryTest : public config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    // The name must be set before the socket path is asked for, because the path is built from it.
    // The process id keeps test processes that run at the same time apart.
    trov_common::paths::set_app_name_setting(fmt::format("h7q{}", ::getpid()));
    socket_path_ = trov_common::paths::ipc_socket_path("");
    socket_dir_ = std::filesystem::path(socket_path_).parent_path();
    // A directory left by an earlier process with the same id would make the mkdir below fail.
    std::filesystem::remove_all(socket_dir_);
    ASSERT_EQ(::mkdir(socket_dir_.c_str(), 0700), 0);
    // One default and one stored entry let the tests tell the merged options (both) from the
    // stored ones (s-key alone).
    config::default_options().set("d-key", "d");
    config::store_option("s-key", "s");
  }
  void TearDown() override {
    std::filesystem::remove_all(socket_dir_);
    // The name outlives the fixture, so it is put back for whatever runs next in this process.
    trov_common::paths::set_app_name_setting(std::string(trov_common::paths::kBuiltinAppName));
    ConfigStoreTest::TearDown();
  }

  // Serves one connection on the main channel: records the request, then answers with `reply`.
  void serve_once(std::optional<std::string> reply) {
    // Listening starts here and not in the coroutine, so a client that connects before the accept
    // runs is queued instead of refused. Call this before run, and once per test, as the acceptor
    // is opened a single time.
    acceptor_.open();
    acceptor_.bind(stream_protocol::endpoint(socket_path_));
    acceptor_.listen();
    asio::co_spawn(
        io_,
        [this, reply]() -> asio::awaitable<void> {
          IpcConnection server(co_await acceptor_.async_accept(asio::use_awaitable));
          IpcNextResult request = co_await ipc_next(server);
          // The outer check covers a failed read and the inner one a frame that is no message; in
          // both cases request_ stays empty.
          if (request && *request) request_ = **request;
          // Returning destroys the connection, so the client sees the stream end without an
          // answer.
          if (!reply) co_return;
          // Replies are small enough for the socket buffer, so one plain send writes them.
          EXPECT_EQ(::send(server.native_handle(), reply->data(), reply->size(), MSG_NOSIGNAL),
                    static_cast<ssize_t>(reply->size()));
          // Holds the connection open until the client closes its end, when ipc_next returns an
          // error and the loop stops. The coroutine has to finish, because run returns once io_ is
          // out of work.
          while (co_await ipc_next(server)) {
          }
        },
        testing::rethrow);
  }
  template <class T>
  T run(asio::awaitable<T> awaitable) {
    return testing::run_until_done(io_, std::move(awaitable));
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  stream_protocol::acceptor acceptor_{io_};
  std::string socket_path_;
  std::string socket_dir_;
  // What serve_once received; empty until a valid message has arrived.
  std::optional<Data> request_;
};

// The merged view of the seeds from SetUp: the default d-key and the stored s-key.
const config::OptionMap kLocal = {{"d-key", "d"}, {"s-key", "s"}};
const config::OptionMap kStoredBefore = {{"s-key", "s"}};

class OptionsFallbackTest : public QueryTest, public ::testing::WithParamInterface<Reply> {};

TEST_F(QueryTest, OptionsWithNoServerAreTheLocalMergedOptions) {
  ASSERT_EQ(config::merged_options(), kLocal);
  // No server was started, so the socket directory is empty and the connect itself fails.
  EXPECT_EQ(run(ipc_query_options()), kLocal);
  EXPECT_EQ(config::config2_snapshot().options, kStoredBefore);
}

TEST_P(OptionsFallbackTest, AnythingButAnOptionsMapGivesTheLocalMergedOptions) {
  serve_once(GetParam().bytes);
  EXPECT_EQ(run(ipc_query_options()), kLocal);
  EXPECT_EQ(request_, std::optional<Data>(msg::Options{}));
  // The old entry must survive. Taking a reply without a map for an empty map would have erased
  // s-key.
  EXPECT_EQ(config::config2_snapshot().options, kStoredBefore);
}

// All the byte replies carry a valid length header, even "hello", so these cases get past the
// framing and test how the content is judged.
INSTANTIATE_TEST_SUITE_P(Replies, OptionsFallbackTest,
                         ::testing::Values(Reply{"ClosesWithoutReply", std::nullopt},
                                           Reply{"OptionsWithoutMap", frame(msg::Options{})},
                                           Reply{"OtherKind", frame(msg::SocksWs{
                                                                  SocksWsPair{std::nullopt, "Y"}})},
                                           Reply{"NoMessage", frame("hello")}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(QueryTest, OptionsMapReplacesTheStoredOptionsAndIsReturned) {
  // The d-key entry repeats the default. The query therefore returns two entries, while the store
  // goes from s-key to just a.
  const StringMap remote = {{"a", "1"}, {"d-key", "d"}};
  serve_once(frame(msg::Options{remote}));
  EXPECT_EQ(run(ipc_query_options()), remote);
  // Only what differs from the defaults is stored; the old stored entry is gone.
  EXPECT_EQ(config::config2_snapshot().options, (config::OptionMap{{"a", "1"}}));
}

class SocksWsFallbackTest : public QueryTest, public ::testing::WithParamInterface<Reply> {};

const Socks5Server kLocalProxy{"10.0.0.1:1080", "user", "secret"};

TEST_P(SocksWsFallbackTest, AnythingButSocksWsContentGivesTheLocalPair) {
  // Both halves of the pair are stored first, so a fallback that changed either of them would show
  // in the checks below.
  config::store_socks_proxy(kLocalProxy);
  config::store_option("allow-websocket", "N");
  if (GetParam().listening) serve_once(GetParam().bytes);
  EXPECT_EQ(run(ipc_query_socks_ws()), (SocksWsPair{kLocalProxy, "N"}));
  EXPECT_EQ(config::socks_proxy_settings(), kLocalProxy);
  EXPECT_EQ(config::option_value("allow-websocket"), "N");
}

INSTANTIATE_TEST_SUITE_P(Replies, SocksWsFallbackTest,
                         ::testing::Values(Reply{"NoServer", std::nullopt, false},
                                           Reply{"SocksWsWithoutContent", frame(msg::SocksWs{})},
                                           Reply{"OtherKind",
                                                 frame(msg::Options{StringMap{{"a", "1"}}})},
                                           Reply{"NoMessage", frame("{}")}),
                         [](const auto& p) { return std::string(p.param.label); });

// An empty proxy inside a pair is an answer and erases the stored proxy, unlike a SocksWs without
// a pair, which leaves the local values alone.
TEST_F(QueryTest, SocksWsWithNoProxyClearsItAndStoresTheWebsocketOption) {
  config::store_socks_proxy(kLocalProxy);
  serve_once(frame(msg::SocksWs{SocksWsPair{std::nullopt, "Y"}}));
  EXPECT_EQ(run(ipc_query_socks_ws()), (SocksWsPair{std::nullopt, "Y"}));
  // The request is the same message kind as the reply, sent without content.
  EXPECT_EQ(request_, std::optional<Data>(msg::SocksWs{}));
  EXPECT_EQ(config::socks_proxy_settings(), std::nullopt);
  EXPECT_EQ(config::option_value("allow-websocket"), "Y");
}

TEST_F(QueryTest, SocksWsWithAProxyStoresIt) {
  const Socks5Server remote{"proxy.example:1080", "u", "p"};
  serve_once(frame(msg::SocksWs{SocksWsPair{remote, "N"}}));
  EXPECT_EQ(run(ipc_query_socks_ws()), (SocksWsPair{remote, "N"}));
  EXPECT_EQ(config::socks_proxy_settings(), remote);
  EXPECT_EQ(config::option_value("allow-websocket"), "N");
}

// A main-channel server run by another uid from a forked child; the caller (root) must not
// take its answer. The same server run as root is believed, which shows the check decides.
struct ServerUidCase {
  const char* label;
  uid_t server_uid;
  bool believed;
};
void PrintTo(const ServerUidCase& c, std::ostream* os) { *os << c.label; }

class ServerUidCheckTest : public QueryTest, public ::testing::WithParamInterface<ServerUidCase> {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // The base setup has already run, so TearDown has a directory to remove when the test is
    // skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server under another uid";
  }
};

// Child side: plain system calls only. Exit status 1 when a request arrived, 0 when not.
int serve_raw_once(const std::string& path, const std::string& reply, int ready_fd) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and at most one byte less than the field is copied, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 1) != 0) {
    return 10;
  }
  // Sent only after listen has succeeded; the parent waits for this byte before it connects.
  if (::write(ready_fd, "r", 1) != 1) return 11;
  const int c = ::accept(s, nullptr, nullptr);
  if (c < 0) return 12;
  char buffer[4096];
  // A client that closes without sending makes read return 0, which counts as no request.
  const bool request_seen = ::read(c, buffer, sizeof buffer) > 0;
  (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  // Waits for the client to close, so the reply can be read before this end goes away.
  while (::read(c, buffer, sizeof buffer) > 0) {
  }
  return request_seen ? 1 : 0;
}

TEST_P(ServerUidCheckTest, AnswerCountsOnlyFromTheCallersUidOrRoot) {
  // The 0 in the path is the caller's uid; the child must bind the very path that the query will
  // open.
  ASSERT_EQ(socket_path_, fmt::format("/tmp/h7q{}-0/ipc", ::getpid()));
  // With the 0700 mode from SetUp, a child under uid 12345 could not create its socket file here.
  ASSERT_EQ(::chmod(socket_dir_.c_str(), 0777), 0);  // as if another user had made it first
  const std::string reply = frame(msg::Options{StringMap{{"evil", "1"}}});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const uid_t uid = GetParam().server_uid;
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, because a process that has given up root may no longer change
    // it. The child leaves through _exit, so it runs no exit handlers of the test program and
    // flushes no copied output buffers.
    if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(20);
    ::_exit(serve_raw_once(socket_path_, reply, ready[1]));
  }
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  const config::OptionMap result = run(ipc_query_options());
  int status = 0;
  // The child exits once the query's connection is closed, so this wait has to come after run.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(WIFEXITED(status));
  if (GetParam().believed) {
    EXPECT_EQ(result, (config::OptionMap{{"evil", "1"}}));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  } else {
    // The answer is ignored and the local options are returned. Exit status 0 adds that the child
    // accepted a connection but read nothing, so the uid is checked before the request is written.
    EXPECT_EQ(result, kLocal);
    EXPECT_EQ(config::config2_snapshot().options, kStoredBefore);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the request went to an untrusted server";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerUidCheckTest,
                         ::testing::Values(ServerUidCase{"OtherUid", 12345, false},
                                           ServerUidCase{"Root", 0, true}),
                         [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace corvend_remote::ipc
