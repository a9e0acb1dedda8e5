// Fan-out of chat events over the real IPC server: from the moment a client's "send" is
// written until the last of N subscribers has read its "event", against one "snapshot" round
// trip on the same server. HOME, and so the history file, is on tmpfs; the history holds a
// full snapshot page (128 messages) before anything is measured. The server runs on a thread
// of its own; every client (sender and subscribers) shares the benchmark's thread.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/uuid/uuid.h"
#include "src/global_chat/chat_state.h"
#include "src/global_chat/envelope.h"
#include "src/global_chat/history.h"
#include "src/ipc/connection/connection.h"
#include "src/ipc/dispatch/connection_loop.h"
#include "src/ipc/listener/listener.h"

namespace {

namespace asio = boost::asio;
namespace chat = corvend_remote::global_chat;
namespace ipc = corvend_remote::ipc;
using Clock = std::chrono::steady_clock;

// Runs the chat server on one thread and drives all its clients from coroutines on the benchmark's
// thread, so one loop both sends a message and collects the events it causes. The server is
// started once, after the history has been filled, and its constructor waits until the socket is
// bound, so clients can connect at once. The fan-out benchmark also looks directly into the shared
// chat state to learn when subscriptions have begun and ended. A failed client call aborts the
// process.
constexpr char kAccount[] = "someone@example.com";
constexpr char kPostfix[] = "_chat_bench";
constexpr int kHistoryPage = 128;

class Server {
 public:
  Server() {
    char tmpl[] = "/dev/shm/chat-fanout-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    ::setenv("HOME", dir_.c_str(), 1);
    // The history is loaded for the account first, and the messages are then appended to that
    // state.
    chat::load_chat_history(*chat::chat_state(), kAccount);
    {
      // The block gives up this handle on the chat state before the server thread starts.
      auto state = chat::chat_state();
      for (int i = 0; i < kHistoryPage; ++i) {
        chat::Envelope e{trov_common::uuid::new_uuid_v4_text(),
                         kAccount,
                         "198552102",
                         "Message number " + std::to_string(i) + ": see you at the meeting later",
                         std::uint64_t{1700000000000} + static_cast<std::uint64_t>(i),
                         0,
                         std::nullopt};
        if (!chat::append_envelope(*state, std::move(e))) std::abort();
      }
    }
    std::promise<bool> bound;
    auto ready = bound.get_future();
    // The io_context lives on this thread's stack. io_ is set before the promise is fulfilled, so
    // the constructor's wait makes it visible to the creating thread.
    thread_ = std::thread([this, bound = std::move(bound)]() mutable {
      asio::io_context io;
      io_ = &io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto acceptor = co_await ipc::ipc_bind_listener_at(kPostfix, socket_path());
            // Reported on failure too; otherwise the constructor would not learn that the bind
            // failed.
            bound.set_value(acceptor.has_value());
            if (!acceptor) co_return;
            co_await ipc::ipc_accept_connections(std::move(*acceptor), kPostfix,
                                                 ipc::ipc_connection_loop);
          },
          asio::detached);
      io.run();
    });
    if (!ready.get()) std::abort();
  }
  ~Server() {
    io_->stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string socket_path() const { return dir_ + "/ipc" + kPostfix; }

 private:
  std::string dir_;
  asio::io_context* io_ = nullptr;
  std::thread thread_;
};

Server& server() {
  static Server* s = new Server();  // kept to process end: relays may still hold the state
  return *s;
}

// Takes the state anew on each call, as the count changes while the server handles connections; an
// account without an entry counts as 0.
std::uint64_t subscribers() {
  auto state = chat::chat_state();
  auto it = state->device_counts.find(kAccount);
  return it == state->device_counts.end() ? 0 : it->second;
}

asio::awaitable<ipc::IpcConnection> connect() {
  auto c = co_await ipc::ipc_connect(server().socket_path(), std::chrono::seconds(2));
  if (!c) std::abort();
  co_return std::move(*c);
}

// The strings are taken by value so that the coroutine frame owns them; the connection is a
// reference and must outlive the await.
asio::awaitable<void> send(ipc::IpcConnection& c, std::string command, std::string value) {
  const ipc::Data request(ipc::msg::GlobalChat{std::move(command), std::move(value)});
  if (!co_await ipc::ipc_send(c, request)) std::abort();
}

asio::awaitable<ipc::msg::GlobalChat> receive(ipc::IpcConnection& c) {
  auto next = co_await ipc::ipc_next_timeout(c, std::chrono::seconds(5));
  // The outer test catches an error or a timeout, the inner one a result without a message.
  if (!next || !*next) std::abort();
  auto* message = std::get_if<ipc::msg::GlobalChat>(&**next);
  if (!message) std::abort();
  co_return std::move(*message);
}

void run_on_loop(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  // An exception thrown in the body is rethrown from the completion handler, so it leaves through
  // io.run() and reaches the caller.
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

void round_trips(benchmark::State& state, const char* command, const char* value) {
  server();
  run_on_loop([&]() -> asio::awaitable<void> {
    auto c = co_await connect();
    std::size_t bytes = 0;
    for (auto _ : state) {
      co_await send(c, command, value);
      // Only the size of the last reply is kept, for the counter.
      bytes = (co_await receive(c)).value.size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
  });
}

// The reference: a full page of 128 messages.
void BM_SnapshotRoundTrip(benchmark::State& state) { round_trips(state, "snapshot", "0"); }
BENCHMARK(BM_SnapshotRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

// For scale: the smallest reply a chat command gives.
void BM_SmallRoundTrip(benchmark::State& state) { round_trips(state, "incoming-files", ""); }
BENCHMARK(BM_SmallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

void BM_SendFanOut(benchmark::State& state) {
  server();
  const auto n = static_cast<std::size_t>(state.range(0));
  run_on_loop([&]() -> asio::awaitable<void> {
    // The baseline makes the waits below relative: with 2 subscribers before and 16 added, the
    // loop waits for 18.
    const std::uint64_t before = subscribers();
    std::vector<ipc::IpcConnection> subs;
    for (std::size_t i = 0; i < n; ++i) {
      subs.push_back(co_await connect());
      co_await send(subs.back(), "subscribe", kAccount);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Subscribing is not confirmed to the client here, so the server's own count is polled.
    // Without the wait, a message could be sent before the last subscription is in place, and that
    // subscriber's receive would time out and abort.
    while (subscribers() != before + n) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The sender does not subscribe, so the next message on its connection is the reply to its
    // command.
    auto sender = co_await connect();
    for (auto _ : state) {
      const auto start = Clock::now();
      co_await send(sender, "send", R"({"text":"see you at the meeting later today"})");
      // Reading the subscribers one after another still gives the time of the last: an event that
      // arrives early waits in its socket until its turn.
      for (auto& sub : subs) {
        if ((co_await receive(sub)).command != "event") std::abort();
      }
      const auto end = Clock::now();
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
      // Read after the clock has stopped, so the reply is not timed, but it must be consumed or
      // the next iteration would find it first.
      if ((co_await receive(sender)).value != R"({"error":"","ok":true})") std::abort();
    }
    subs.clear();  // the relays end on the hang-up
    // The next run takes its own baseline, so subscribers still being removed would distort its
    // count.
    while (subscribers() != before) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  });
}
BENCHMARK(BM_SendFanOut)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
