/*
 * Binds the generic listener to the connection loop, so each accepted connection is served by the
 * dispatcher, either as an awaitable or by blocking the calling thread.
 */
#include "src/ipc/dispatch/serve.h"

#include <string>

#include "src/ipc/dispatch/connection_loop.h"
#include "src/ipc/listener/listener.h"

namespace corvend_remote::ipc {

boost::asio::awaitable<trov_common::Error> ipc_accept_loop(std::string_view postfix) {
  // The copy is made only once this coroutine starts, so the caller's text must stay alive until
  // it is awaited.
  co_return co_await ipc_accept_loop_with(std::string(postfix), ipc_connection_loop);
}

trov_common::Error ipc_serve_blocking(std::string_view postfix) {
  return ipc_serve_blocking_with(postfix, ipc_connection_loop);
}

}  // namespace corvend_remote::ipc
