#include "src/ipc/dispatch/dispatcher.h"

#include <optional>
#include <utility>
#include <variant>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/log/log.h"
#include "src/global_chat/chat_requests.h"
#include "src/ipc/restart_effects/restart_effects.h"

namespace corvend_remote::ipc {
namespace {

constexpr char kLogTarget[] = "corvend_remote::ipc";

// Runs the restart effects of a push exactly once: when the arm finishes, or when its task is
// dropped while the reply is still being written.
class PendingRestartEffects {
 public:
  explicit PendingRestartEffects(RestartOptionsSnapshot snapshot)
      : snapshot_(std::move(snapshot)) {}
  ~PendingRestartEffects() { run(); }
  PendingRestartEffects(const PendingRestartEffects&) = delete;
  PendingRestartEffects& operator=(const PendingRestartEffects&) = delete;

  void run() noexcept {
    if (done_) return;
    done_ = true;
    apply_restart_effects(snapshot_);
  }

 private:
  RestartOptionsSnapshot snapshot_;
  bool done_ = false;
};

boost::asio::awaitable<void> sync_config(IpcConnection& connection, msg::SyncConfig request) {
  namespace config = trov_common::config;
  if (!request.value) {
    msg::SyncConfig reply;
    reply.value = ConfigPair{config::config_snapshot(), config::config2_snapshot()};
    if (auto sent = co_await ipc_send(connection, Data(std::move(reply))); !sent) {
      LOG_IGNORED(kLogTarget, sent.error().message);
    }
    co_return;
  }
  PendingRestartEffects effects(capture_restart_options());
  config::replace_config(std::move(request.value->first));
  config::replace_config2(std::move(request.value->second));
  if (auto sent = co_await ipc_send(connection, Data(msg::SyncConfig{})); !sent) {
    LOG_IGNORED(kLogTarget, sent.error().message);
  }
  effects.run();
}

}  // namespace

boost::asio::awaitable<void> ipc_dispatch_request(IpcConnection& connection, Data message) {
  if (auto* sync = std::get_if<msg::SyncConfig>(&message)) {
    co_await sync_config(connection, std::move(*sync));
  } else if (auto* chat = std::get_if<msg::GlobalChat>(&message)) {
    // The connection loop keeps this off "_service", which admits SyncConfig alone.
    co_await global_chat::handle_global_chat_request(connection, std::move(*chat));
  }
  // The other arms serve the channels of the bundle's other processes; they are not built here.
}

}  // namespace corvend_remote::ipc
