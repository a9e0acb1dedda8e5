// GlobalChat requests over a real socket: the listener, connection loop and dispatcher serve a
// test channel on a thread of their own; the test is an independent client.

#include "src/global_chat/chat_requests.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/trov_common/src/log/log.h"
#include "src/ipc/dispatch/connection_loop.h"
#include "src/ipc/listener/listener.h"
#include "tests/global_chat/chat_test_env.h"

namespace corvend_remote::global_chat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc::Data;
using ipc::IpcConnection;
using ipc::msg::GlobalChat;
using testing::ChatTest;
using trov_common::log::CaptureForTesting;
using trov_common::log::Level;

constexpr char kPostfix[] = "_chat_test";

// The real server of one ordinary channel, on its own thread and loop.
class ChatServer {
 public:
  explicit ChatServer(std::string socket_path) : path_(std::move(socket_path)) {
    std::promise<bool> bound;
    auto ready = bound.get_future();
    thread_ = std::thread([this, bound = std::move(bound)]() mutable {
      asio::io_context io;
      io_ = &io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto acceptor = co_await ipc::ipc_bind_listener_at(kPostfix, path_);
            bound.set_value(acceptor.has_value());
            if (!acceptor) co_return;
            co_await ipc::ipc_accept_connections(std::move(*acceptor), kPostfix,
                                                 ipc::ipc_connection_loop);
          },
          asio::detached);
      io.run();
    });
    ok_ = ready.get();
  }
  ~ChatServer() {
    if (io_) io_->stop();
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  asio::io_context* io_ = nullptr;
  std::thread thread_;
  bool ok_ = false;
};

class ChatRequestTest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    use_builtin_servers();
    char tmpl[] = "/tmp/chat-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    server_.emplace(dir_ + "/ipc" + kPostfix);
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
    ChatTest::TearDown();
  }

  // Runs `body` as a client on a loop of this thread.
  void client(std::function<asio::awaitable<void>(IpcConnection&)> body) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto connection = co_await ipc::ipc_connect(dir_ + "/ipc" + kPostfix, 1000ms);
          EXPECT_TRUE(connection);
          if (connection) co_await body(*connection);
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run_for(20s);
    EXPECT_TRUE(done);
  }

  // Sends a request and returns the reply, or none when nothing came within `wait`.
  static asio::awaitable<std::optional<GlobalChat>> ask(IpcConnection& c, std::string command,
                                                        std::string value,
                                                        std::chrono::milliseconds wait = 5s) {
    // Named, not temporaries inside the assertion: GCC 12 mis-destroys those across co_await.
    const Data request(GlobalChat{std::move(command), std::move(value)});
    const auto sent = co_await ipc::ipc_send(c, request);
    EXPECT_TRUE(sent);
    auto reply = co_await ipc::ipc_next_timeout(c, wait);
    if (!reply || !*reply) co_return std::nullopt;
    auto* chat = std::get_if<GlobalChat>(&**reply);
    EXPECT_NE(chat, nullptr);
    if (!chat) co_return std::nullopt;
    co_return *chat;
  }

  std::string dir_;
  std::optional<ChatServer> server_;
};

TEST_F(ChatRequestTest, RepliesComeUnderTheirOwnCommand) {
  client([&](IpcConnection& c) -> asio::awaitable<void> {
    const auto account = co_await ask(c, "account", "acc");
    EXPECT_EQ(account, (GlobalChat{"account", R"({"ok":true})"}));
    const auto send = co_await ask(c, "send", R"({"text":"hi"})");
    EXPECT_EQ(send, (GlobalChat{"send", R"({"error":"No connected chat devices","ok":false})"}));
    const auto unsupported = co_await ask(c, "Snapshot", "");
    EXPECT_EQ(unsupported,
              (GlobalChat{"Snapshot", R"({"error":"Unsupported chat request","ok":false})"}));
    const auto snapshot = co_await ask(c, "snapshot", "1");
    EXPECT_EQ(snapshot,
              (GlobalChat{"snapshot", R"({"connected":0,"error":"","messages":[],)"
                                      R"("subscribers":[],"total":0,"waiting_files":[]})"}));
  });
  EXPECT_EQ(chat_state()->current_account, "acc");
}

TEST_F(ChatRequestTest, SubscribeAndAttachmentCommandsAreNotAnsweredYet) {
  client([&](IpcConnection& c) -> asio::awaitable<void> {
    for (const char* command : {"subscribe", "subscribe-peer", "subscribe-after", "files",
                                "attachment", "attachment-local"}) {
      const auto reply = co_await ask(c, command, "acc", 200ms);
      EXPECT_EQ(reply, std::nullopt) << command;
    }
    // The connection goes on.
    const auto receive = co_await ask(c, "receive", "x");
    EXPECT_EQ(receive, (GlobalChat{"receive", R"({"ok":false,"retry":true})"}));
  });
}

TEST_F(ChatRequestTest, AClientThatLeftCostsOnlyATraceLine) {
  CaptureForTesting capture;
  {
    // Held while the client leaves, so the reply is written after it has gone.
    LockedChatState held = chat_state();
    client([&](IpcConnection& c) -> asio::awaitable<void> {
      const Data request(GlobalChat{"snapshot", ""});
      const auto sent = co_await ipc::ipc_send(c, request);
      EXPECT_TRUE(sent);
    });
  }
  bool traced = false;
  for (int i = 0; i < 500 && !traced; ++i) {
    traced = capture.contains("Chat IPC response failed: ");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(traced);
  for (const auto& e : capture.entries()) {
    if (e.message.starts_with("Chat IPC response failed: ")) {
      EXPECT_EQ(e.level, Level::Trace);
      EXPECT_EQ(e.target, "corvend_remote::global_chat");
    } else {
      EXPECT_GE(e.level, Level::Debug) << e.message;
    }
  }
  // The server goes on serving.
  client([&](IpcConnection& c) -> asio::awaitable<void> {
    const auto clear = co_await ask(c, "clear", "");
    EXPECT_EQ(clear, (GlobalChat{"clear", R"({"ok":false})"}));
  });
}

}  // namespace
}  // namespace corvend_remote::global_chat
