/*
 * Each query opens a connection to the main channel, sends one request and waits for one reply. A
 * usable answer is stored locally and returned; anything else leads to the local values. A request
 * is the same kind as its answer with the value absent, so a reply without a value counts as no
 * answer.
 */
#include "src/ipc/connection/client_queries.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "libs/trov_common/src/config/proxy.h"
#include "src/ipc/connection/connection.h"

namespace corvend_remote::ipc {
namespace {

using namespace std::chrono_literals;

// Applied separately to the connect and to the wait for the reply, so those two steps can take
// 2000 ms together.
constexpr auto kQueryTimeout = 1000ms;

// One request on the main channel and its reply; none on any failure or an untrusted server.
boost::asio::awaitable<std::optional<Data>> ask_main_channel(Data request) {
  auto connection = co_await ipc_connect_channel(kQueryTimeout, "");
  if (!connection) co_return std::nullopt;
  // Checked before sending, so a server under another uid does not even see the request.
  if (!is_trusted_server_uid(connection->peer_uid(), ::geteuid())) co_return std::nullopt;
  if (!co_await ipc_send(*connection, request)) co_return std::nullopt;
  IpcNextResult reply = co_await ipc_next_timeout(*connection, kQueryTimeout);
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

}  // namespace

// A caller with euid 1000 accepts servers running as 1000 or 0; an unknown uid is refused.
bool is_trusted_server_uid(std::optional<uid_t> server_uid, uid_t caller_euid) {
  return server_uid && (*server_uid == caller_euid || *server_uid == 0);
}

boost::asio::awaitable<SocksWsPair> ipc_query_socks_ws() {
  std::optional<Data> reply = co_await ask_main_channel(msg::SocksWs{});
  if (auto* answer = reply ? std::get_if<msg::SocksWs>(&*reply) : nullptr;
      answer && answer->value) {
    // Both stores must come before the return, which moves the pair out of the reply.
    trov_common::config::store_socks_proxy(answer->value->first);
    trov_common::config::store_option("allow-websocket", answer->value->second);
    co_return std::move(*answer->value);
  }
  co_return SocksWsPair{trov_common::config::socks_proxy_settings(),
                        trov_common::config::option_value("allow-websocket")};
}

boost::asio::awaitable<trov_common::config::OptionMap> ipc_query_options() {
  std::optional<Data> reply = co_await ask_main_channel(msg::Options{});
  if (auto* answer = reply ? std::get_if<msg::Options>(&*reply) : nullptr;
      answer && answer->value) {
    trov_common::config::replace_stored_options(*answer->value);
    co_return std::move(*answer->value);
  }
  co_return trov_common::config::merged_options();
}

}  // namespace corvend_remote::ipc
