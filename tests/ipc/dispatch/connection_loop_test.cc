/*
 * Drives ipc_connection_loop over a Unix socket pair and checks what a push, a pull or a foreign
 * frame does to the configuration store, the log and the rendezvous restart flag. Server and
 * client coroutines share one io_context on one thread, so nothing moves until a test pumps that
 * context, through client() or by hand. A test calls serve() first, then plays the client through
 * client() or by raw writes to the descriptor, and last inspects process-wide state, which SetUp
 * and TearDown reset.
 */
#include "src/ipc/dispatch/connection_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/log/log.h"
#include "src/global_chat/chat_state.h"
#include "src/global_chat/history.h"
#include "src/ipc/data/data_json.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace corvend_remote::ipc {
namespace {

namespace asio = boost::asio;
namespace config = trov_common::config;
using config::record_file_path;
using config::testing::inode_of;
using trov_common::log::CaptureForTesting;
using trov_common::log::Level;

// Builds the wire form by hand, so a test can write bytes that are no valid message, such as
// "hello". Only the first header->size bytes of the header's buffer belong to it.
std::string frame(std::string_view payload) {
  auto header = trov_common::bytes_codec::frame_header_for(payload.size());
  std::string out(reinterpret_cast<const char*>(header->bytes.data()), header->size);
  out.append(payload);
  return out;
}

// Both records carry distinct values, so a field lost on the way shows up in a comparison. The
// disable-udp option is the one whose change raises the restart flag.
ConfigPair sample_records(std::string_view disable_udp) {
  ConfigPair pair;
  pair.first.id = "123456789";
  pair.first.salt = "pepper";
  pair.first.key_confirmed = true;
  pair.first.keys_confirmed = {{"rs.example:21116", true}};
  pair.second.rendezvous_server = "rs.example:21116";
  pair.second.nat_type = 1;
  pair.second.serial = 4;
  pair.second.options = {{"disable-udp", std::string(disable_udp)}, {"lang", "de"}};
  return pair;
}

// A SyncConfig with a value is a push. One without a value serves both as the pull request and as
// the acknowledgement of a push.
Data push(ConfigPair pair) {
  msg::SyncConfig m;
  m.value = std::move(pair);
  return Data(std::move(m));
}

// One end served by ipc_connection_loop, the other driven by the test as a client.
class ConnectionLoopTest : public config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    // Left over from an earlier test, these records could make a push look unchanged, and a raised
    // flag could pass for a new restart request.
    config::ResetConfigForTesting();
    rendezvous_mediator::ResetRendezvousRestartForTesting();
    int fds[2];
    // SOCK_NONBLOCK lets a test write to a raw end until it is full: write then fails instead of
    // hanging the only thread.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    server_fd_ = fds[0];
    client_fd_ = fds[1];
  }
  void TearDown() override {
    // Destroying io_ also destroys a server coroutine still suspended on it, and that can raise
    // the restart flag, so the resets come after both.
    client_.reset();
    io_.reset();
    config::ResetConfigForTesting();
    rendezvous_mediator::ResetRendezvousRestartForTesting();
    ConfigStoreTest::TearDown();
  }

  // Only queues the server coroutine, which takes its first step when the context is next run. The
  // socket takes over server_fd_, and the postfix decides which filter applies.
  void serve(std::string postfix) {
    LocalSocket socket(*io_, asio::local::stream_protocol(), server_fd_);
    asio::co_spawn(*io_, ipc_connection_loop(IpcConnection(std::move(socket)), std::move(postfix)),
                   [this](std::exception_ptr e) {
                     // Set before the rethrow, which leaves through run_one_for or run_for into
                     // the test that is pumping the context.
                     ended_ = true;
                     if (e) std::rethrow_exception(e);
                   });
  }

  // Runs `body` as the client on the same loop until it is done.
  void client(std::function<asio::awaitable<void>(IpcConnection&)> body) {
    // Made at first use and then kept, so several client() calls share one session. A test that
    // never calls client() still owns client_fd_ and closes it itself.
    if (!client_) {
      client_ = std::make_shared<IpcConnection>(
          LocalSocket(*io_, asio::local::stream_protocol(), client_fd_));
    }
    auto conn = client_;
    bool done = false;
    asio::co_spawn(
        *io_,
        [&, conn]() -> asio::awaitable<void> {
          co_await body(*conn);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // Runs one handler at a time, so it stops as soon as the body is done and leaves the server
    // where it stands. A result of 0 means ten seconds without a handler, or no work left. The
    // limit is longer than the five seconds the bodies wait for a reply, so a missing reply is
    // reported by the body first.
    while (!done && io_->run_one_for(std::chrono::seconds(10)) > 0) {
    }
    ASSERT_TRUE(done);
  }

  std::optional<asio::io_context> io_{std::in_place};
  std::shared_ptr<IpcConnection> client_;  // lives on io_, so dropped before it
  int server_fd_ = -1;
  int client_fd_ = -1;
  bool ended_ = false;
};

TEST_F(ConnectionLoopTest, APushIsStoredAndAPullReturnsIt) {
  serve("_service");
  const ConfigPair records = sample_records("Y");
  client([&](IpcConnection& c) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ipc_send(c, push(records)));
    auto ack = co_await ipc_next_timeout(c, std::chrono::seconds(5));
    // Both layers of the result must be filled before the message can be read.
    EXPECT_TRUE(ack && *ack && **ack == Data(msg::SyncConfig{}));
    EXPECT_TRUE(co_await ipc_send(c, Data(msg::SyncConfig{})));
    auto pulled = co_await ipc_next_timeout(c, std::chrono::seconds(5));
    EXPECT_TRUE(pulled && *pulled);
    if (pulled && *pulled) {
      // Compared as JSON, so a mismatch prints both records in full.
      EXPECT_EQ(data_to_json(**pulled), data_to_json(push(records)));
    }
  });
  EXPECT_FALSE(ended_);  // the connection stays open for more
  EXPECT_EQ(config::config2_snapshot().options, records.second.options);
  EXPECT_EQ(config::config_snapshot().id, records.first.id);
  // A nonzero inode shows that the second record reached the disk and not just the snapshot in
  // memory.
  EXPECT_NE(inode_of(config2_path()), 0u);
  // disable-udp changed: the rendezvous restart was requested.
  EXPECT_TRUE(rendezvous_mediator::rendezvous_restart_flags().first);
}

TEST_F(ConnectionLoopTest, AnIdenticalPushWritesNothingAndRaisesNothing) {
  serve("_service");
  const ConfigPair records = sample_records("Y");
  client([&](IpcConnection& c) -> asio::awaitable<void> {
    co_await ipc_send(c, push(records));
    co_await ipc_next_timeout(c, std::chrono::seconds(5));
  });
  // A file replaced by a new one gets another inode even when the bytes are the same, so the
  // numbers are noted here and compared after the second push.
  const ino_t config_inode = inode_of(record_file_path(config::kConfigSuffix));
  const ino_t config2_inode = inode_of(config2_path());
  // The first push raised the flag. Clearing it, and starting the capture only now, makes the
  // checks below speak of the second push alone.
  rendezvous_mediator::ResetRendezvousRestartForTesting();
  CaptureForTesting capture;
  client([&](IpcConnection& c) -> asio::awaitable<void> {
    co_await ipc_send(c, push(records));
    co_await ipc_next_timeout(c, std::chrono::seconds(5));
  });
  EXPECT_EQ(inode_of(record_file_path(config::kConfigSuffix)), config_inode);
  EXPECT_EQ(inode_of(config2_path()), config2_inode);
  EXPECT_FALSE(rendezvous_mediator::rendezvous_restart_flags().first);
  EXPECT_EQ(capture.count("server restart"), 0u);
}

// Pairs a first frame with the channel it arrives on and the outcome. The logged lines are
// compared as a complete, ordered list, so an empty one demands silence at info and above.
struct FilterCase {
  const char* label;
  const char* postfix;
  std::string frame;                // sent first
  bool ends;                        // the server ends the connection
  std::vector<std::string> logged;  // info and above; "@UID@" stands for our uid
};

// gtest finds this by argument-dependent lookup; without it, a failure would dump the raw bytes of
// the struct.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.label; }

class ChannelFilterTest : public ConnectionLoopTest,
                          public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ChannelFilterTest, OnlySyncConfigPassesOnTheServiceChannel) {
  const FilterCase& c = GetParam();
  // A chat that would store a "send" at once, had it been dispatched.
  global_chat::ResetChatStateForTesting();
  global_chat::load_chat_history(*global_chat::chat_state(), "acc");
  global_chat::chat_state()->device_counts["acc"] = 1;
  serve(c.postfix);
  CaptureForTesting capture;
  const std::string bytes = c.frame;
  // The server coroutine has not run yet, so these bytes wait in the socket buffer and are the
  // first it reads. client() then takes over the same descriptor.
  ASSERT_EQ(::write(client_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  client([&](IpcConnection& conn) -> asio::awaitable<void> {
    // A pull after the first frame: answered only where the connection goes on.
    co_await ipc_send(conn, Data(msg::SyncConfig{}));
    // The result of the send is left unchecked, because it may fail where the server has already
    // closed.
    auto reply = co_await ipc_next_timeout(conn, std::chrono::seconds(5));
    // Where an Options pull passes the filter, its own answer comes first.
    if (!c.ends && reply && *reply && std::holds_alternative<msg::Options>(**reply)) {
      reply = co_await ipc_next_timeout(conn, std::chrono::seconds(5));
    }
    if (c.ends) {
      EXPECT_FALSE(reply);  // reset or ended, depending on what was still unread
    } else {
      EXPECT_TRUE(reply && *reply && std::holds_alternative<msg::SyncConfig>(**reply));
    }
  });
  EXPECT_EQ(ended_, c.ends);
  std::vector<std::string> logged;
  for (const auto& e : capture.entries()) {
    // Levels grow with detail, so this keeps info and anything more severe. The target test leaves
    // out lines from other modules.
    if (e.level <= Level::Info && e.target == "corvend_remote::ipc") logged.push_back(e.message);
  }
  std::vector<std::string> expected;
  for (std::string line : c.logged) {
    // Both ends of the pair belong to this process, so the peer uid is our own effective uid,
    // known only at run time.
    if (auto at = line.find("@UID@"); at != std::string::npos) {
      line.replace(at, 5, std::to_string(::geteuid()));
    }
    expected.push_back(line);
  }
  EXPECT_EQ(logged, expected);
  EXPECT_TRUE(global_chat::chat_state()->history.empty());
  EXPECT_FALSE(std::filesystem::exists(global_chat::chat_history_path("acc").value()));
  global_chat::ResetChatStateForTesting();
}

// On _service, a well-formed message of another kind is named in a log line before the connection
// ends, while bytes that are no message end it silently. Under the other postfixes the connection
// stays open in both situations. The last row's Options frame has no "c" part and is a pull, whose
// answer the test steps over.
INSTANTIATE_TEST_SUITE_P(
    Frames, ChannelFilterTest,
    ::testing::Values(
        FilterCase{"OptionsRefusedOnService",
                   "_service",
                   frame(R"({"t":"Options","c":{"a":"b"}})"),
                   true,
                   {"Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                    "data_kind=Discriminant(13), peer_uid=Some(@UID@)"}},
        FilterCase{"GlobalChatRefusedOnService",
                   "_service",
                   frame(R"({"t":"GlobalChat","c":{"command":"send","value":"{\"text\":\"x\"}"}})"),
                   true,
                   {"Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                    "data_kind=Discriminant(1), peer_uid=Some(@UID@)"}},
        FilterCase{"HelloEndsServiceSilently", "_service", frame("hello"), true, {}},
        FilterCase{"HelloIgnoredElsewhere", "_x", frame("hello"), false, {}},
        FilterCase{"UnhandledKindDroppedElsewhere",
                   "_x",
                   frame(R"({"t":"Login","c":{"id":1,"is_file_transfer":false,)"
                         R"("peer_id":"p","name":"n","authorized":true,"port_forward":"",)"
                         R"("keyboard":true,"clipboard":true,"audio":true,"file":true,)"
                         R"("file_transfer_enabled":true,"restart":true,"recording":true,)"
                         R"("block_input":true,"from_switch":false}})"),
                   false,
                   {}},
        FilterCase{
            "UinputChannelIsNotFiltered", "_uinput_1", frame(R"({"t":"Options"})"), false, {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(ConnectionLoopTest, EffectsRunWhenTheClientLeavesRightAfterAPush) {
  serve("_service");
  const std::string bytes = frame(data_to_json(push(sample_records("Y"))));
  // The whole push is in the kernel's buffer before the client end closes, so the server still
  // reads it and only then finds nobody to take its reply.
  ASSERT_EQ(::write(client_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(client_fd_);
  CaptureForTesting capture;
  // With no client coroutine, the server's completion handler is what ends this loop.
  while (!ended_ && io_->run_one_for(std::chrono::seconds(10)) > 0) {
  }
  EXPECT_TRUE(ended_);
  EXPECT_EQ(config::config2_snapshot().options.at("disable-udp"), "Y");
  EXPECT_TRUE(rendezvous_mediator::rendezvous_restart_flags().first);
  // The reply could not be written: a debug line with its source position, nothing louder.
  bool debug_line = false;
  for (const auto& e : capture.entries()) {
    if (e.target == "corvend_remote::ipc") {
      EXPECT_GE(e.level, Level::Debug) << e.message;
    }
    if (e.level == Level::Debug &&
        e.message.find(", corvend_remote::ipc:src/ipc/dispatch/dispatcher.cc:") !=
            std::string::npos) {
      debug_line = true;
    }
  }
  EXPECT_TRUE(debug_line);
}

TEST_F(ConnectionLoopTest, EffectsRunWhenTheTaskIsDroppedWhileTheReplyIsPending) {
  // Fill everything between the two ends, so the push's reply cannot be written.
  const std::string junk(4096, 'x');
  // A socket pair buffers each direction separately. This fills only the way from server to
  // client, so the push written below still arrives.
  while (::write(server_fd_, junk.data(), junk.size()) > 0) {
  }
  serve("_service");
  const std::string bytes = frame(data_to_json(push(sample_records("Y"))));
  ASSERT_EQ(::write(client_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The stored option is the sign that the push was applied. At most 50 turns of 10 ms are given,
  // half a second in all.
  for (int i = 0; i < 50 && config::config2_snapshot().options.count("disable-udp") == 0; ++i) {
    io_->run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(config::config2_snapshot().options.count("disable-udp"), 1u);
  // Stored but not yet announced: the effects wait for the reply to be written or given up.
  EXPECT_FALSE(rendezvous_mediator::rendezvous_restart_flags().first);  // still writing
  EXPECT_FALSE(ended_);
  // Destroying the context destroys the coroutine's frame and its locals. The flag turning true
  // across this line shows that the effects run on that path too.
  io_.reset();  // drops the suspended task
  EXPECT_TRUE(rendezvous_mediator::rendezvous_restart_flags().first);
  ::close(client_fd_);
}

}  // namespace
}  // namespace corvend_remote::ipc
