#pragma once

// The real server of one ordinary IPC channel on a thread of its own, and a fixture whose
// tests are independent clients of it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/ipc/connection/connection.h"
#include "src/ipc/dispatch/connection_loop.h"
#include "src/ipc/listener/listener.h"
#include "tests/global_chat/chat_test_env.h"

namespace corvend_remote::global_chat::testing {

inline constexpr char kChatPostfix[] = "_chat_test";

class ChatServer {
 public:
  explicit ChatServer(std::string socket_path) : path_(std::move(socket_path)) {
    namespace asio = boost::asio;
    std::promise<bool> bound;
    auto ready = bound.get_future();
    thread_ = std::thread([this, bound = std::move(bound)]() mutable {
      asio::io_context io;
      io_ = &io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto acceptor = co_await ipc::ipc_bind_listener_at(kChatPostfix, path_);
            bound.set_value(acceptor.has_value());
            if (!acceptor) co_return;
            co_await ipc::ipc_accept_connections(std::move(*acceptor), kChatPostfix,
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
  boost::asio::io_context* io_ = nullptr;
  std::thread thread_;
  bool ok_ = false;
};

class ChatServerTest : public ChatTest {
 protected:
  using Awaitable = boost::asio::awaitable<void>;

  void SetUp() override {
    ChatTest::SetUp();
    use_builtin_servers();
    char tmpl[] = "/tmp/chat-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    server_.emplace(socket_path());
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
    ChatTest::TearDown();
  }
  std::string socket_path() const { return dir_ + "/ipc" + kChatPostfix; }

  // Runs `body` on a loop of this thread until it ends (at most 60 s).
  void run(std::function<Awaitable()> body) {
    namespace asio = boost::asio;
    asio::io_context io;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> Awaitable {
          co_await body();
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(done);
  }

  // Runs `body` with one connected client.
  void client(std::function<Awaitable(ipc::IpcConnection&)> body) {
    run([&]() -> Awaitable {
      auto connection = co_await connect();
      if (connection) co_await body(*connection);
    });
  }

  boost::asio::awaitable<std::optional<ipc::IpcConnection>> connect() {
    auto connection = co_await ipc::ipc_connect(socket_path(), std::chrono::seconds(1));
    EXPECT_TRUE(connection);
    if (!connection) co_return std::nullopt;
    co_return std::move(*connection);
  }

  // Sends a request without waiting for an answer.
  static Awaitable tell(ipc::IpcConnection& c, std::string command, std::string value) {
    // Named, not temporaries inside the assertion: GCC 12 mis-destroys those across co_await.
    const ipc::Data request(ipc::msg::GlobalChat{std::move(command), std::move(value)});
    const auto sent = co_await ipc::ipc_send(c, request);
    EXPECT_TRUE(sent);
  }

  // The next GlobalChat message, or none when nothing came within `wait`.
  static boost::asio::awaitable<std::optional<ipc::msg::GlobalChat>> receive(
      ipc::IpcConnection& c, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto reply = co_await ipc::ipc_next_timeout(c, wait);
    if (!reply || !*reply) co_return std::nullopt;
    auto* chat = std::get_if<ipc::msg::GlobalChat>(&**reply);
    EXPECT_NE(chat, nullptr);
    if (!chat) co_return std::nullopt;
    co_return *chat;
  }

  // Sends a request and returns the reply, or none when nothing came within `wait`.
  static boost::asio::awaitable<std::optional<ipc::msg::GlobalChat>> ask(
      ipc::IpcConnection& c, std::string command, std::string value,
      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    co_await tell(c, std::move(command), std::move(value));
    co_return co_await receive(c, wait);
  }

  // Polls `condition` for up to 5 s.
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }
  static std::uint64_t connected(std::string_view account) {
    auto state = chat_state();
    auto it = state->device_counts.find(account);
    return it == state->device_counts.end() ? 0 : it->second;
  }

  std::string dir_;
  std::optional<ChatServer> server_;
};

}  // namespace corvend_remote::global_chat::testing
