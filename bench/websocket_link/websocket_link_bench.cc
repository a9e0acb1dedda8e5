// Round trips of one message through the WebSocket link against the same round trips through
// a bare Beast client, both to one in-process Beast echo server over loopback ws://. Messages
// per second are the items processed; the link's cost is the ratio of the two.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "libs/trov_common/src/tcp/frame_cipher.h"
#include "libs/trov_common/src/websocket/websocket_link.h"

namespace {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Echoes every message with its type, on a thread of its own.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread has started. The accept loop is
  // spawned before run(), which would return at once if it found no work.
  EchoServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The sessions and the accept loop never run out of work by themselves, so stop() has to come
  // before join(), or join() would wait forever.
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Sessions are detached, so the next client is accepted while earlier ones are still served. The
  // first accept error ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }
  // Takes the socket by value, so the coroutine frame owns it across every suspension.
  static asio::awaitable<void> session(tcp::socket socket) {
    // The server answers at once, one frame per message, so the figures show the clients.
    socket.set_option(tcp::no_delay(true));
    bws::stream<tcp::socket> ws(std::move(socket));
    ws.auto_fragment(false);
    error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    boost::beast::flat_buffer buffer;
    // A failed handshake leaves ec set and skips the loop; a failed write ends it at this test.
    while (!ec) {
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // The type applies to messages started afterwards, so it is copied before the write.
      ws.binary(ws.got_binary());
      co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
      // async_read appends to the buffer. Without this the second echo would carry the first
      // message as well.
      buffer.consume(buffer.size());
    }
  }

  // Declared first because the acceptor is built on it and must be destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Built on the first call and shared by both benchmarks. It is never deleted, so its thread serves
// until the process exits.
EchoServer& server() {
  static EchoServer* s = new EchoServer();
  return *s;
}

void BM_WebSocketLink(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool keyed = state.range(1) != 0;
  asio::io_context io;
  // The coroutine captures locals by reference. That holds because io.run() below returns only
  // once the coroutine has finished.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Dialing, and starting the server on first use, happen before the loop over state, where
        // timing begins.
        auto link = co_await trov_common::websocket::dial_ws_link(
            "ws://127.0.0.1:" + std::to_string(server().port()) + "/", 5000);
        if (!link) {
          state.SkipWithError("dial failed");
          co_return;
        }
        // The server has no key and returns the bytes as they came, so one cipher on this link
        // serves both directions.
        if (keyed) {
          std::array<std::uint8_t, 32> key{};
          key.fill(9);
          link->set_cipher(
              trov_common::tcp::FrameCipher::single_key(trov_common::tcp::SessionKey(key)));
        }
        const std::vector<std::uint8_t> payload(size, 'x');
        for (auto _ : state) {
          // Each send is awaited before its echo is read, so one message is in flight at a time.
          auto sent = co_await trov_common::websocket::ws_link_send(*link, payload);
          auto next = co_await trov_common::websocket::ws_link_next(*link);
          // The reply can fail or arrive without a message; both layers are tested.
          if (!sent || !next || !*next) {
            state.SkipWithError("round trip failed");
            // SkipWithError does not leave the loop by itself.
            break;
          }
          benchmark::DoNotOptimize(next);
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
// Six runs, each size with and without a key. Real time is used because this thread's CPU time
// would leave out the waiting for the server's thread.
BENCHMARK(BM_WebSocketLink)
    ->ArgsProduct({{64, 4096, 65536}, {0, 1}})
    ->ArgNames({"bytes", "keyed"})
    ->UseRealTime();

void BM_BareBeast(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bws::stream<tcp::socket> ws(io);
        error_code ec;
        co_await ws.next_layer().async_connect({asio::ip::address_v4::loopback(), server().port()},
                                               asio::redirect_error(asio::use_awaitable, ec));
        // The handshake is skipped after a failed connect, so the one test below covers both
        // steps.
        if (!ec) {
          co_await ws.async_handshake("127.0.0.1", "/",
                                      asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
          state.SkipWithError("connect failed");
          co_return;
        }
        // Beast sends text by default and checks received text as UTF-8; binary keeps that check
        // out of the figures.
        ws.binary(true);
        const std::vector<std::uint8_t> payload(size, 'x');
        boost::beast::flat_buffer buffer;
        for (auto _ : state) {
          co_await ws.async_write(asio::buffer(payload),
                                  asio::redirect_error(asio::use_awaitable, ec));
          // Reading only after a successful write keeps the write's error in ec.
          if (!ec) co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            state.SkipWithError("round trip failed");
            break;
          }
          // The link hands each message over in a buffer of its own; so does this.
          std::vector<std::uint8_t> copy(
              static_cast<const std::uint8_t*>(buffer.data().data()),
              static_cast<const std::uint8_t*>(buffer.data().data()) + buffer.size());
          benchmark::DoNotOptimize(copy);
          // Must follow the copy, and must happen each round, or the next read would append to
          // this message.
          buffer.consume(buffer.size());
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
// The same three sizes as the link's runs, so each figure here has an unkeyed and a keyed
// counterpart.
BENCHMARK(BM_BareBeast)->Arg(64)->Arg(4096)->Arg(65536)->ArgName("bytes")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
