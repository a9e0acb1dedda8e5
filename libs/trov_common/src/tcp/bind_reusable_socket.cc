/*
 * Builds the descriptor with plain system calls and hands it to an asio socket last; until that
 * handover succeeds, the failure paths close the descriptor themselves.
 */
#include "libs/trov_common/src/tcp/bind_reusable_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace trov_common::tcp {

namespace asio = boost::asio;

Result<asio::ip::tcp::socket> bind_reusable_socket(const asio::any_io_executor& executor,
                                                   const asio::ip::tcp::endpoint& local) {
  const asio::ip::tcp protocol = local.protocol();
  // Close-on-exec: the service runs helper programs, which must not inherit connections.
  const int fd =
      ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return fail_errno(errno);
  // Both options have to be on before bind, since that is when the kernel decides whether the
  // address may be shared.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    // close may overwrite errno, so bind's error is saved first.
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(Error(ec.message(), ec.value()));
  }
  return socket;
}

}  // namespace trov_common::tcp
