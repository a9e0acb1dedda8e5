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
#include "tests/global_chat/chat_server.h"

namespace corvend_remote::global_chat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc::Data;
using ipc::IpcConnection;
using ipc::msg::GlobalChat;
using trov_common::log::CaptureForTesting;
using trov_common::log::Level;

using ChatRequestTest = testing::ChatServerTest;

// The requests share one connection and run in order, and each reply must carry the command
// exactly as it was sent. A refusal is an ordinary reply with an error in its JSON, so the
// connection goes on.
TEST_F(ChatRequestTest, RepliesComeUnderTheirOwnCommand) {
  client([&](IpcConnection& c) -> asio::awaitable<void> {
    const auto account = co_await ask(c, "account", "acc");
    EXPECT_EQ(account, (GlobalChat{"account", R"({"ok":true})"}));
    const auto send = co_await ask(c, "send", R"({"text":"hi"})");
    EXPECT_EQ(send, (GlobalChat{"send", R"({"error":"No connected chat devices","ok":false})"}));
    // Command names are matched by case: "Snapshot" is refused here, while "snapshot" is answered
    // below.
    const auto unsupported = co_await ask(c, "Snapshot", "");
    EXPECT_EQ(unsupported,
              (GlobalChat{"Snapshot", R"({"error":"Unsupported chat request","ok":false})"}));
    const auto snapshot = co_await ask(c, "snapshot", "1");
    EXPECT_EQ(snapshot,
              (GlobalChat{"snapshot", R"({"connected":0,"error":"","messages":[],)"
                                      R"("subscribers":[],"total":0,"waiting_files":[]})"}));
  });
  // Looks at the state directly, to see that the account request stored its value and did not
  // merely answer ok.
  EXPECT_EQ(chat_state()->current_account, "acc");
}

TEST_F(ChatRequestTest, AClientThatLeftCostsOnlyATraceLine) {
  CaptureForTesting capture;
  {
    // Held while the client leaves, so the reply is written after it has gone.
    LockedChatState held = chat_state();
    client([&](IpcConnection& c) -> asio::awaitable<void> {
      const Data request(GlobalChat{"snapshot", ""});
      // Only sends. Using ask would wait for a reply that can't be made while this thread holds
      // the state, and neither side would move on.
      const auto sent = co_await ipc::ipc_send(c, request);
      EXPECT_TRUE(sent);
    });
  }
  bool traced = false;
  // The failed write happens on the server's thread after the lock is released, so the test looks
  // every 10 ms, for about five seconds at most.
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
    // Even a reply of "ok":false is enough: it shows that a new connection is accepted and
    // answered.
    EXPECT_EQ(clear, (GlobalChat{"clear", R"({"ok":false})"}));
  });
}

}  // namespace
}  // namespace corvend_remote::global_chat
