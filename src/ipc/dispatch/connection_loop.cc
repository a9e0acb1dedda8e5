/*
 * Owns one connection for its whole life and serves it strictly in sequence: the next message is
 * read only after the previous one has been dispatched, so replies leave in request order and a
 * slow handler delays its own peer. The connection sits in the coroutine frame and goes away when
 * the loop returns.
 */
#include "src/ipc/dispatch/connection_loop.h"

#include <sys/types.h>

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "libs/trov_common/src/log/log.h"
#include "src/ipc/dispatch/dispatcher.h"

namespace corvend_remote::ipc {
namespace {

constexpr char kLogTarget[] = "corvend_remote::ipc";
constexpr std::string_view kServicePostfix = "_service";

// Some(<uid>) or None.
std::string optional_uid_text(std::optional<uid_t> uid) {
  return uid ? fmt::format("Some({})", *uid) : std::string("None");
}

}  // namespace

boost::asio::awaitable<void> ipc_connection_loop(IpcConnection connection, std::string postfix) {
  const bool service_channel = postfix == kServicePostfix;
  for (;;) {
    IpcNextResult next = co_await ipc_next(connection);
    if (!next) {
      LOG_TRACE(kLogTarget, "ipc '{}' connection closed: {}", postfix, next.error().message);
      co_return;
    }
    // The read worked but gave no message. Ordinary channels skip it and keep the connection; the
    // service channel ends it.
    if (!*next) {
      if (service_channel) co_return;
      continue;
    }
    Data message = std::move(**next);
    // Checked before dispatch, so a refused message has no effect and gets no reply.
    if (service_channel && !std::holds_alternative<msg::SyncConfig>(message)) {
      LOG_WARN(kLogTarget,
               "Rejected non-sync data on protected _service IPC channel: postfix={}, "
               "data_kind={}, peer_uid={}",
               postfix, data_discriminant(message), optional_uid_text(connection.peer_uid()));
      co_return;
    }
    co_await ipc_dispatch_request(connection, std::move(message));
  }
}

}  // namespace corvend_remote::ipc
