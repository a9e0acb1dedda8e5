/*
 * Sets up a Unix socket server and hands its clients to a handler as separate coroutines. Binding
 * runs in a fixed order: the folder is secured, a running server is looked for, leftovers are
 * removed only if none answers, and then the socket is bound and its mode and pid file are set.
 * The accept loop takes over the resulting acceptor, applies the size limit and the admission
 * check, and spawns one task per client. The blocking entry point owns the event loop and carries
 * the set-up error out of it. The coroutines share that loop's thread, so work that blocks in one
 * holds up the others.
 */
#include "src/ipc/listener/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/base/debug_form.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "libs/trov_common/src/platform/main_queue.h"
#include "src/ipc/auth/admission.h"
#include "src/ipc/fs/pid_file.h"
#include "src/ipc/fs/socket_dir.h"

namespace corvend_remote::ipc {
namespace {

namespace asio = boost::asio;
using trov_common::Error;
using trov_common::Result;

constexpr char kLogTarget[] = "corvend_remote::ipc";
constexpr std::string_view kServicePostfix = "_service";
// After an accept error caused by exhausted resources the same error would come back at once;
// waiting a little keeps the loop from spinning while connections close.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

std::string os_text(int code) { return Error::from_errno(code).message; }

bool exhausts_resources(const boost::system::error_code& ec) {
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Creates, binds and listens a close-on-exec, non-blocking Unix stream socket at `path`.
Result<int> bind_unix_stream(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the terminating NUL needs a byte too: with a 104-byte sun_path
  // the longest path is 103 bytes. An embedded NUL would bind a shorter path, and is reported with
  // the same error code.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return trov_common::fail(os_text(ENAMETOOLONG), ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return trov_common::fail_errno(errno);
  // The length counts the header fields, the path and its NUL; the zero-initialised `addr`
  // supplies that NUL.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  // The kernel cuts the backlog to the largest it allows.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
      ::listen(fd, INT_MAX) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return trov_common::fail_errno(err);
  }
  return fd;
}

}  // namespace

asio::awaitable<bool> ipc_probe_live_server_at(std::string_view postfix, std::string socket_path) {
  auto connection = co_await ipc_connect(std::move(socket_path), kProbeTimeout);
  if (!connection) co_return false;
  // Anyone may bind a socket where the service's would be; only our own uid counts as us.
  if (connection->peer_uid() != ::geteuid()) co_return false;
  // On other channels a connection to a server under our uid is proof enough, and nothing is sent.
  if (postfix != kServicePostfix) co_return true;
  // A SyncConfig without a value is the request; the reply must be a SyncConfig that carries one.
  // A server that accepts but stays silent is counted as not live once the time limit passes.
  if (!co_await ipc_send(*connection, Data(msg::SyncConfig{}))) co_return false;
  auto reply = co_await ipc_next_timeout(*connection, kProbeTimeout);
  // The outer layer is empty when the read fails, the inner one when it yields no message.
  if (!reply || !*reply) co_return false;
  const auto* sync = std::get_if<msg::SyncConfig>(&**reply);
  co_return sync != nullptr && sync->value.has_value();
}

asio::awaitable<bool> ipc_probe_live_server(std::string_view postfix) {
  co_return co_await ipc_probe_live_server_at(postfix,
                                              trov_common::paths::ipc_socket_path(postfix));
}

asio::awaitable<Result<IpcAcceptor>> ipc_bind_listener_at(std::string_view postfix,
                                                          std::string socket_path) {
  const std::string pid_path = socket_path + ".pid";

  // A. The folder.
  auto repaired = ipc_fs::secure_socket_dir(postfix, socket_path);
  if (!repaired) co_return tl::unexpected(repaired.error());

  // B. A live server? The probe runs twice when the pid file names a process like us.
  bool live = false;
  // The pid file only earns an extra attempt; it does not prove a live server by itself. When it
  // is missing or names another program, the single probe below decides.
  if (auto pid = ipc_fs::read_pid_file(pid_path); pid && ipc_fs::runs_as_this_program(*pid)) {
    live = co_await ipc_probe_live_server_at(postfix, socket_path);
  }
  // This runs only if the first probe did not find a server, so one slow answer does not by itself
  // cost a running server its socket.
  if (!live) live = co_await ipc_probe_live_server_at(postfix, socket_path);

  // C. What a dead server left.
  if (!live) {
    // With a live server this is skipped, its socket file stays, and the bind below fails with
    // "address in use", which ends this start and leaves the other server reachable.
    ipc_fs::remove_stale_socket(postfix, socket_path);
    // A folder whose owner or mode was wrong may hold entries placed by others, so the pid file is
    // cleared as well, and a failure here stops the start.
    if (*repaired) {
      if (auto scrubbed = ipc_fs::scrub_socket_dir(postfix, socket_path); !scrubbed) {
        co_return tl::unexpected(scrubbed.error());
      }
    }
  }

  // D. Bind.
  auto bound = bind_unix_stream(socket_path);
  IpcAcceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  if (bound) {
    // After a successful assign the acceptor owns the descriptor and closes it; after a failed one
    // it is still ours to close.
    acceptor.assign(asio::local::stream_protocol(), *bound, ec);
    if (ec) {
      ::close(*bound);
      bound = trov_common::fail(ec.message(), ec.value());
    }
  }
  // Failures of the bind and of the assign meet here, so both are logged and returned alike.
  if (!bound) {
    LOG_ERROR(kLogTarget, "Failed to start ipc{} server at path {}: {}", postfix, socket_path,
              bound.error().message);
    co_return tl::unexpected(bound.error());
  }

  // E. Announce.
  if (postfix == kServicePostfix) {
    LOG_INFO(kLogTarget, "Started protected ipc service server: postfix={}", postfix);
  } else {
    LOG_INFO(kLogTarget, "Started ipc{} server at path: {}", postfix, socket_path);
  }

  // F. Socket mode.
  const mode_t socket_mode = ipc_auth::is_protected_postfix(postfix) ? 0666 : 0600;
  if (::chmod(socket_path.c_str(), socket_mode) != 0) {
    const int err = errno;
    LOG_ERROR(kLogTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix,
              socket_path, os_text(err));
    ::unlink(socket_path.c_str());
    // Leaving here destroys the acceptor, which closes the listening socket; the path has to be
    // unlinked separately.
    co_return trov_common::fail_errno(err);
  }

  // G. Pid file; its failures never stop the server.
  ipc_fs::write_pid_file(postfix, pid_path, ::getpid());
  co_return std::move(acceptor);
}

asio::awaitable<Result<IpcAcceptor>> ipc_bind_listener(std::string_view postfix) {
  co_return co_await ipc_bind_listener_at(postfix, trov_common::paths::ipc_socket_path(postfix));
}

asio::awaitable<void> ipc_accept_connections(IpcAcceptor acceptor, std::string postfix,
                                             IpcConnectionHandler handler) {
  const auto executor = co_await asio::this_coro::executor;
  const bool is_protected = ipc_auth::is_protected_postfix(postfix);
  const std::size_t max_payload =
      postfix == kServicePostfix ? kServiceMaxPayload : trov_common::bytes_codec::kNoMaximum;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      LOG_ERROR(kLogTarget, "Couldn't get client: {}", trov_common::os_error_debug(ec.value()));
      if (exhausts_resources(ec)) {
        asio::steady_timer pause(executor, kAcceptRetryDelay);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    // The update thread runs programs; they must not inherit client sockets.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    IpcConnection connection(std::move(socket), max_payload);
    // `continue` destroys the connection, so a refused peer is closed before the handler sees it.
    if (is_protected && !ipc_auth::admit_peer(connection.native_handle(), postfix)) continue;
    // The task is not awaited, so a slow client does not hold up the next accept. `postfix` is
    // copied because later clients need it, and `handler` stays in this frame, which keeps its
    // captures alive while the loop runs.
    asio::co_spawn(executor, handler(std::move(connection), postfix), asio::detached);
  }
}

asio::awaitable<Error> ipc_accept_loop_with(std::string postfix, IpcConnectionHandler handler) {
  // The bind coroutine holds only a view of `postfix`, so the string may be moved away only after
  // this await has finished.
  auto acceptor = co_await ipc_bind_listener(postfix);
  if (!acceptor) co_return acceptor.error();
  co_await ipc_accept_connections(std::move(*acceptor), std::move(postfix), std::move(handler));
  co_return Error("the accept loop ended");
}

Error ipc_serve_blocking_with(std::string_view postfix, IpcConnectionHandler handler) {
  // The optional lets the loop be built inside the try block and still live on after it.
  std::optional<asio::io_context> loop;
  try {
    loop.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, hence the explicit flush before it.
    std::_Exit(101);
  }
  std::optional<Error> result;
  // The completion callback captures locals by reference, which holds because run() below keeps
  // this frame in place while callbacks execute.
  asio::co_spawn(*loop, ipc_accept_loop_with(std::string(postfix), std::move(handler)),
                 [&](std::exception_ptr failure, Error error) {
                   if (failure) {
                     result = Error("the accept loop failed");
                   } else {
                     result = std::move(error);
                   }
                   // Without the stop, run() would go on for as long as other work is pending, and
                   // the error would not reach the caller.
                   loop->stop();
                 });
  {
    // The main thread's queue (privacy mode, key releases) is served by this loop.
    const auto serving = trov_common::platform::main_queue().serve_on(*loop);
    loop->run();
  }
  // The fallback covers a loop that stops before the accept coroutine has delivered a result.
  return result.value_or(Error("the event loop stopped"));
}

}  // namespace corvend_remote::ipc
