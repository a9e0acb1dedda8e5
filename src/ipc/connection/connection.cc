/*
 * Carries Data values over a non-blocking Unix-domain socket with Asio coroutines. Sending appends
 * a frame to the write buffer and drains it; receiving alternates between decoding buffered bytes
 * and reading more, so one read can supply several messages. Both loops live in
 * IpcConnectionAccess, and the free send and receive functions forward to it. Connecting races a
 * connector against a timer and builds an IpcConnection only after the connector succeeds.
 */
#include "src/ipc/connection/connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/paths/paths.h"
#include "src/ipc/data/data_decode.h"
#include "src/ipc/data/data_json.h"

namespace corvend_remote::ipc {

namespace asio = boost::asio;
using boost::system::error_code;
using trov_common::Error;
using trov_common::Result;
using trov_common::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Delivers the error code as part of the result instead of throwing, so the byte count that comes
// with it is kept.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

tl::unexpected<Error> io_error(const error_code& ec) {
  return tl::unexpected<Error>(Error(ec.message(), ec.value()));
}

}  // namespace

// The friend through which the coroutines here reach the connection's private buffers, codec and
// end-of-stream flag.
struct IpcConnectionAccess {
  // Writes the whole write buffer, keeping what could not be written.
  static asio::awaitable<Status> flush(IpcConnection& c) {
    while (!c.write_buffer_.empty()) {
      auto [ec, n] = co_await c.socket_.async_write_some(
          asio::buffer(c.write_buffer_.data(), c.write_buffer_.size()), kAsTuple);
      // Advancing before the error check keeps written bytes from being sent twice: if 60 of 100
      // bytes went out, 40 remain for the next flush.
      c.write_buffer_.advance(n);
      if (ec) co_return io_error(ec);
      // Without this, a write that reports success but takes nothing would repeat forever.
      if (n == 0) co_return trov_common::fail(kWriteZero);
    }
    co_return Status{};
  }

  static asio::awaitable<Status> send(IpcConnection& c, const Data& message) {
    std::string json;
    json.reserve(128);
    append_data_json(json, message);
    // A smaller leftover stays where it is; the new frame is appended behind it and the final
    // flush writes both in order.
    if (c.write_buffer_.size() >= kIpcBufferSize) {
      Status flushed = co_await flush(c);
      if (!flushed) co_return flushed;
    }
    auto encoded = trov_common::bytes_codec::length_prefix_encode(c.codec_, json, c.write_buffer_);
    if (!encoded) co_return trov_common::fail(encoded.error().message);
    co_return co_await flush(c);
  }

  static asio::awaitable<IpcNextResult> next(IpcConnection& c,
                                             std::optional<Clock::time_point> deadline) {
    // Kept across rounds so that bytes which arrived together with the timeout get one more decode
    // before the call fails.
    bool deadline_passed = false;
    for (;;) {
      // Decoding comes first, so a frame already buffered is returned without touching the socket,
      // even after the deadline or the end of the stream.
      auto frame = trov_common::bytes_codec::length_prefix_decode(c.codec_, c.read_buffer_);
      if (!frame) co_return trov_common::fail(frame.error().message);
      if (*frame) co_return decode_data_frame((*frame)->as_string_view());
      if (c.end_of_stream_) {
        // A header already taken off the buffer still counts as part of a frame.
        const bool mid_frame = !c.read_buffer_.empty() || c.codec_.awaited_payload().has_value();
        co_return trov_common::fail(mid_frame ? kBytesRemaining : kResetByPeer);
      }
      if (deadline_passed) co_return trov_common::fail(kDeadlineElapsed);

      const std::span<std::uint8_t> room = c.read_buffer_.prepare(1);
      error_code read_ec;
      std::size_t n = 0;
      if (!deadline) {
        std::tie(read_ec, n) =
            co_await c.socket_.async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
      } else {
        // The read and the timer as one group: whichever completes first cancels the other,
        // and bytes the read delivered are kept even when the timer won.
        asio::steady_timer timer(c.socket_.get_executor(), *deadline);
        // The group completes only after both operations have finished, so the cancelled read no
        // longer uses the buffer when the loop goes on.
        auto [order, ec, count, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                c.socket_.async_read_some(asio::buffer(room.data(), room.size()), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        read_ec = ec;
        n = count;
        // The timer's code is empty only when it expired; a read that finished first cancels it
        // and leaves an error there.
        deadline_passed = !timer_ec;
      }
      c.read_buffer_.commit(n);
      // End of stream is only noted, so the next round can still deliver a complete frame. An
      // aborted read after the timer expired is the group's own cancellation; an abort at other
      // times is returned as an error.
      if (read_ec == asio::error::eof) {
        c.end_of_stream_ = true;
      } else if (read_ec && !(deadline_passed && read_ec == asio::error::operation_aborted)) {
        co_return io_error(read_ec);
      }
    }
  }
};

IpcConnection::IpcConnection(LocalSocket socket, std::size_t max_payload)
    : socket_(std::move(socket)),
      codec_(max_payload),
      read_buffer_(kIpcBufferSize),
      write_buffer_(kIpcBufferSize) {}

platform::PeerCredentials IpcConnection::peer_credentials() const {
  return platform::peer_credentials(native_handle());
}

int IpcConnection::native_handle() const {
  // The descriptor is only read here; asio offers no const accessor.
  return const_cast<LocalSocket&>(socket_).native_handle();
}

asio::awaitable<error_code> connect_unix_stream(LocalSocket& socket, const std::string& path) {
  // Zeroing the address also supplies the terminating zero after the copied path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The kernel would stop at an embedded zero byte and connect to a shorter path.
  if (path.find('\0') != std::string::npos)
    co_return error_code(EINVAL, boost::system::system_category());
  // One byte is reserved for the terminator: on Linux the field has 108 bytes, so 107 is the
  // longest path.
  if (path.size() >= sizeof addr.sun_path) {
    co_return error_code(ENAMETOOLONG, boost::system::system_category());
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Counts the family field, the path and its terminator; on Linux a 20-byte path gives 2 + 20 + 1
  // = 23.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
    co_return error_code();
  }
  // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS.
  const int err = errno;
  // A full backlog gives EAGAIN here: the connect has failed, there is nothing to wait for.
  if (err != EINPROGRESS && err != EINTR)
    co_return error_code(err, boost::system::system_category());
  auto [wait_ec] = co_await socket.async_wait(LocalSocket::wait_write, kAsTuple);
  if (wait_ec) co_return wait_ec;
  // Becoming writable only says the attempt has ended; SO_ERROR tells how, with 0 for success.
  int so_error = 0;
  socklen_t so_length = sizeof so_error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &so_length) != 0) {
    so_error = errno;
  }
  co_return error_code(so_error, boost::system::system_category());
}

// The path and connector are taken by value so that they live in the coroutine while it is
// suspended.
asio::awaitable<Result<IpcConnection>> ipc_connect(std::string path,
                                                   std::chrono::milliseconds timeout,
                                                   IpcConnector connector) {
  using namespace asio::experimental::awaitable_operators;
  // Fixed before the socket is made, so setup time counts against the timeout.
  const Clock::time_point deadline = Clock::now() + timeout;
  const auto executor = co_await asio::this_coro::executor;
  // Close-on-exec: the service runs helper programs, which must not inherit IPC sockets.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return trov_common::fail_errno(errno);
  LocalSocket socket(executor);
  error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  // A failed assign leaves the descriptor with this function, which must close it; after success
  // the socket owns it.
  if (ec) {
    ::close(fd);
    co_return io_error(ec);
  }
  if (!connector) connector = connect_unix_stream;
  asio::steady_timer timer(executor, deadline);
  // Both sides return errors as values, so a refused connect ends the race at once instead of
  // waiting for the timer. Index 0 holds the connector's code, index 1 means the timer finished
  // first.
  auto outcome = co_await (connector(socket, path) || timer.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return trov_common::fail(kDeadlineElapsed);
  if (const error_code& connect_ec = std::get<0>(outcome)) co_return io_error(connect_ec);
  co_return IpcConnection(std::move(socket));
}

asio::awaitable<Result<IpcConnection>> ipc_connect_channel(std::chrono::milliseconds timeout,
                                                           std::string_view postfix) {
  // The body starts when awaited, so the text behind postfix must live until then.
  co_return co_await ipc_connect(trov_common::paths::ipc_socket_path(postfix), timeout);
}

// Not a coroutine itself: the returned awaitable refers to both arguments, which must outlive it.
asio::awaitable<Status> ipc_send(IpcConnection& connection, const Data& message) {
  return IpcConnectionAccess::send(connection, message);
}

asio::awaitable<IpcNextResult> ipc_next(IpcConnection& connection) {
  return IpcConnectionAccess::next(connection, std::nullopt);
}

asio::awaitable<IpcNextResult> ipc_next_timeout(IpcConnection& connection,
                                                std::chrono::milliseconds timeout) {
  // The deadline is computed at the call, so any delay before awaiting the result uses up part of
  // the timeout.
  return IpcConnectionAccess::next(connection, Clock::now() + timeout);
}

}  // namespace corvend_remote::ipc
