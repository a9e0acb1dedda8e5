/*
 * Routes each message to the arm overload for its type. In most arms a message with an empty value
 * is a question, answered with the same kind filled in, and a message with a value is a write or
 * is dropped. Arms that change settings capture the old state first, store, and then trigger the
 * follow-up work that depends on the difference. Replies share one helper that swallows send
 * failures, so a lost peer does not undo or stop a change already made.
 */
#include "src/ipc/dispatch/dispatcher.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/device_id.h"
#include "libs/trov_common/src/config/key_pair.h"
#include "libs/trov_common/src/config/local_prefs.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/password_security.h"
#include "libs/trov_common/src/config/permanent_password.h"
#include "libs/trov_common/src/config/proxy.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/config/trusted_devices.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/thread/thread.h"
#include "libs/vexal/src/common/hwcodec.h"
#include "src/common/network_probes/latency_test.h"
#include "src/common/network_probes/nat_test.h"
#include "src/global_chat/chat_requests.h"
#include "src/ipc/dispatch/arm_values.h"
#include "src/ipc/dispatch/close_arm.h"
#include "src/ipc/restart_effects/restart_effects.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/connection/account_access.h"
#include "src/server/connection/session_lists.h"
#include "src/server/connection/switch_sides.h"
#include "src/trovs_http/sync/switch_grant.h"

namespace corvend_remote::ipc {
namespace {

namespace asio = boost::asio;
namespace config = trov_common::config;
namespace hwcodec = vexal::common::hwcodec;
namespace session = server::connection;

constexpr char kLogTarget[] = "corvend_remote::ipc";
constexpr char kAccountAccessOption[] = "corvend-account-access";

// Runs the effects of an option change exactly once: when the arm finishes, or when its task is
// dropped while the reply is still being written. An Options write first re-tests the NAT type
// when the connection mode changed.
class PendingRestartEffects {
 public:
  // The snapshot has to be taken before the settings are stored, since the effects are worked out
  // from the state before the change. Leaving out the connection mode skips the NAT re-test.
  explicit PendingRestartEffects(RestartOptionsSnapshot snapshot,
                                 std::optional<bool> direct_before = std::nullopt)
      : snapshot_(std::move(snapshot)), direct_before_(direct_before) {}
  // Covers the dropped task: destroying a suspended coroutine frame destroys this object, and the
  // effects still run.
  ~PendingRestartEffects() { run(); }
  PendingRestartEffects(const PendingRestartEffects&) = delete;
  PendingRestartEffects& operator=(const PendingRestartEffects&) = delete;

  // Also called from the destructor, hence noexcept: an exception escaping from an effect would
  // end the process.
  void run() noexcept {
    if (done_) return;
    done_ = true;
    if (direct_before_) common::retest_nat_on_mode_change(*direct_before_);
    apply_restart_effects(snapshot_);
  }

 private:
  RestartOptionsSnapshot snapshot_;
  std::optional<bool> direct_before_;
  bool done_ = false;
};

// One reply; a failure is logged at debug level and the arm goes on. Replies are built as named
// values before the co_await: GCC destroys aggregate temporaries in a co_await twice.
asio::awaitable<void> reply(IpcConnection& connection, Data message) {
  // The message is a by-value parameter, so it lives in this coroutine's frame until the send has
  // finished.
  if (auto sent = co_await ipc_send(connection, std::move(message)); !sent) {
    LOG_IGNORED(kLogTarget, sent.error().message);
  }
}

// Kinds without an arm are dropped.
template <class Kind>
asio::awaitable<void> arm(IpcConnection&, Kind) {
  // Overload resolution prefers a non-template arm, so this one catches only kinds without their
  // own. A new kind therefore compiles without a handler and is silently ignored until an arm is
  // added.
  co_return;
}

asio::awaitable<void> arm(IpcConnection& connection, msg::SyncConfig request) {
  if (!request.value) {
    msg::SyncConfig pulled;
    pulled.value = ConfigPair{config::config_snapshot(), config::config2_snapshot()};
    Data answer = Data(std::move(pulled));
    co_await reply(connection, std::move(answer));
    co_return;
  }
  // Must stand before both replacements; a snapshot taken after them would already hold the new
  // values and hide the change.
  PendingRestartEffects effects(capture_restart_options());
  config::replace_config(std::move(request.value->first));
  config::replace_config2(std::move(request.value->second));
  Data answer = Data(msg::SyncConfig{});
  co_await reply(connection, std::move(answer));
  // Runs after the reply has been tried, so the peer's answer does not wait for the restart work.
  // The destructor then finds the work done.
  effects.run();
}

asio::awaitable<void> arm(IpcConnection& connection, msg::GlobalChat request) {
  // The connection loop keeps this off "_service", which admits SyncConfig alone.
  co_await global_chat::handle_global_chat_request(connection, std::move(request));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::Options request) {
  if (!request.value) {
    Data answer = Data(msg::Options{config::merged_options()});
    co_await reply(connection, std::move(answer));
    co_return;
  }
  // The connection mode is read here because the store below can flip it: with no proxy, setting
  // "allow-websocket" to "Y" turns direct from true to false, and the re-test needs the earlier
  // value.
  PendingRestartEffects effects(capture_restart_options(), is_direct_connection());
  // Present even when empty: an unregistered key leaves the current backend as it is.
  if (auto key = privacy_mode_impl_key_option(*request.value)) {
    privacy_mode::switch_privacy_backend(*key);
  }
  // Moves the map out of the request, so anything that reads the incoming options has to come
  // before this line. The whole stored set is replaced, not merged key by key.
  config::replace_stored_options(std::move(*request.value));
  Data answer = Data(msg::Options{});
  co_await reply(connection, std::move(answer));
  effects.run();
}

// A write of one named value; only "permanent-password" is answered.
asio::awaitable<void> config_write(IpcConnection& connection, const std::string& name,
                                   const std::string& value) {
  if (name == "id") {
    if (value.empty()) {
      LOG_WARN(kLogTarget, "Ignoring empty id write over IPC");
      co_return;
    }
    // A new id needs its key confirmed again. Until that happens, OnlineStatus reports false, and
    // ConfirmedKey and "fingerprint" reads come back without a value.
    config::store_key_confirmed(false);
    config::store_device_id(value);
  } else if (name == "salt") {
    config::store_salt(value);
  } else if (name == "unlock-pin") {
    config::store_unlock_pin(value);
  } else if (name == "temporary-password") {
    // The sent value is ignored: the write serves only as a trigger to make a new password.
    config::regenerate_temporary_password();
  } else if (name == "voice-call-input") {
    server::audio_service::update_call_audio_input(value, /*force=*/true);
  } else if (name == "permanent-password") {
    if (config::permanent_password_change_disabled()) {
      LOG_WARN(kLogTarget, "Changing permanent password is disabled");
      // The answer is the same "N" as for a failed change below, so the peer cannot tell a
      // disabled change from a rejected one; only the log line differs.
      Data refused = Data(msg::Config{name, "N"});
      co_await reply(connection, std::move(refused));
      co_return;
    }
    const bool ok = config::change_permanent_password(value);
    Data answer = Data(msg::Config{name, ok ? "Y" : "N"});
    co_await reply(connection, std::move(answer));
    // A failed change leaves here so that the line below does not report an update.
    if (!ok) co_return;
  } else {
    // Unknown names are dropped with no reply and no log line, unlike reads, which are always
    // answered.
    co_return;
  }
  LOG_INFO(kLogTarget, "{} updated", name);
}

asio::awaitable<void> arm(IpcConnection& connection, msg::Config request) {
  if (request.value) {
    // Passing references into the other coroutine works because this arm stays suspended, with the
    // request in its frame, until the write has finished.
    co_await config_write(connection, request.name, *request.value);
    co_return;
  }
  // Looked up before the name is moved into the answer. An unknown name still gets a reply, with
  // no value in it, so the peer is not left waiting.
  std::optional<std::string> value = config_read_value(request.name);
  Data answer = Data(msg::Config{std::move(request.name), std::move(value)});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::Socks request) {
  if (!request.value) {
    Data answer = Data(msg::Socks{config::socks_proxy_settings()});
    co_await reply(connection, std::move(answer));
    co_return;
  }
  // Same order as for Options: the mode is read before the proxy is stored, as a stored proxy
  // alone makes the connection indirect.
  const bool direct_before = is_direct_connection();
  std::optional<Socks5Server> proxy = std::move(request.value);
  // A record with an empty proxy field is the request to clear the setting, so it is stored as no
  // proxy at all. A write gets no reply.
  if (proxy->proxy.empty()) proxy.reset();
  config::store_socks_proxy(std::move(proxy));
  rendezvous_mediator::request_rendezvous_restart();
  LOG_INFO(kLogTarget, "socks updated");
  common::retest_nat_on_mode_change(direct_before);
}

asio::awaitable<void> arm(IpcConnection& connection, msg::SocksWs request) {
  // Read-only: proxy and websocket switch are fetched together in one round trip, while changes go
  // through Socks and Options.
  if (request.value) co_return;
  Data answer = Data(msg::SocksWs{
      SocksWsPair{config::socks_proxy_settings(), config::option_value("allow-websocket")}});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::NatType) {
  Data answer = Data(msg::NatType{config::nat_type_value()});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::OnlineStatus) {
  Data answer = Data(msg::OnlineStatus{
      OnlineStatusPair{config::highest_server_latency(), config::is_key_confirmed()}});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::ConfirmedKey request) {
  if (request.value) co_return;
  msg::ConfirmedKey key;
  // Without a confirmed key the reply carries no value. Otherwise the secret half comes first and
  // the public half second, and the reader must keep that order.
  if (config::is_key_confirmed()) {
    config::DeviceKeyPair pair = config::device_key_pair();
    key.value = BytePair{std::move(pair.secret_key), std::move(pair.public_key)};
  }
  Data answer = Data(std::move(key));
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::SystemInfo) {
  Data answer = Data(msg::SystemInfo{system_info_text()});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::ClickTime) {
  Data answer = Data(msg::ClickTime{session::last_click_time().load(std::memory_order_acquire)});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::MouseMoveTime) {
  Data answer =
      Data(msg::MouseMoveTime{session::last_mouse_move_time().load(std::memory_order_acquire)});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection&, msg::ControllingSessionCount request) {
  // Overwrites the count rather than adding to it, so the sender must send its full total each
  // time. No reply is sent.
  session::controlling_session_count().store(static_cast<std::size_t>(request.value),
                                             std::memory_order_release);
  co_return;
}

asio::awaitable<void> arm(IpcConnection& connection, msg::HasNoActiveConns request) {
  // A value already present marks an answer rather than a question, and is dropped.
  if (request.value) co_return;
  Data answer = Data(msg::HasNoActiveConns{session::has_no_active_connections()});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::VideoConnCount request) {
  if (request.value) co_return;
  Data answer =
      Data(msg::VideoConnCount{static_cast<std::uint64_t>(session::video_connection_count())});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::ControlPermissionsRemoteModify) {
  Data answer =
      Data(msg::ControlPermissionsRemoteModify{session::remote_modify_permission_summary()});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::AccountAccessRevoke request) {
  if (request.acknowledged) co_return;
  // Read before the option becomes "N", so that the revocation learns whether access was on until
  // now.
  const bool was_enabled = session::account_access_enabled();
  config::store_option(kAccountAccessOption, "N");
  session::revoke_account_access_sessions(was_enabled);
  // Reads the option back instead of assuming success: the acknowledgement is true only if the
  // store really holds "N" now.
  Data answer = Data(msg::AccountAccessRevoke{config::option_value(kAccountAccessOption) == "N"});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection&, msg::Deployed) {
  rendezvous_mediator::request_rendezvous_restart();
  co_return;
}

asio::awaitable<void> arm(IpcConnection&, msg::TestRendezvousServer) {
  // Runs on its own thread so that the latency test does not hold up the event loop. A thread that
  // fails to start is only logged, and the peer hears nothing either way.
  if (auto started = trov_common::thread::spawn_detached(common::latency_test_thread_main);
      !started) {
    LOG_IGNORED(kLogTarget, started.error().message);
  }
  co_return;
}

asio::awaitable<void> arm(IpcConnection&, msg::CheckHwcodec) {
  hwcodec::start_hwcodec_probe();
  co_return;
}

asio::awaitable<void> arm(IpcConnection& connection, msg::HwCodecConfig request) {
  if (request.value) {
    hwcodec::store_hwcodec_config(*request.value);
    co_return;
  }
  msg::HwCodecConfig stored_config;
  if (auto stored = hwcodec::hwcodec_config_if_set()) {
    // Two kinds of nothing: no stored configuration leaves the value absent, while one that cannot
    // be turned into JSON is sent as an empty string.
    stored_config.value = hwcodec::hwcodec_config_to_json(*stored).value_or(std::string());
  }
  Data answer = Data(std::move(stored_config));
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection&, msg::RemoveTrustedDevices request) {
  config::remove_trusted_devices_by_hwid(request.value);
  co_return;
}

asio::awaitable<void> arm(IpcConnection&, msg::ClearTrustedDevices) {
  // Clearing is done by storing an empty list.
  config::store_trusted_devices({});
  co_return;
}

asio::awaitable<void> arm(IpcConnection& connection, msg::SwitchSidesRequest request) {
  const session::SwitchUuid uuid = session::new_switch_uuid();
  std::string text = session::switch_uuid_text(uuid);
  // Recorded before the reply leaves, so a peer that sends the uuid straight back finds it known.
  session::record_switch_sides_request(request.value, uuid);
  // Only the executor is awaited here; the registration itself is started and not waited for. The
  // text is passed before the reply takes it by move.
  trovs_http::sync::spawn_switch_grant_registration(co_await asio::this_coro::executor, text);
  Data answer = Data(msg::SwitchSidesRequest{std::move(text)});
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::SwitchSidesUuid request) {
  if (request.outcome) co_return;
  // Any action other than Consume is treated as Check.
  const auto action = request.action == SwitchUuidAction::Consume
                          ? session::SwitchSidesAction::Consume
                          : session::SwitchSidesAction::Check;
  auto checked = session::check_switch_sides_uuid(session::parse_switch_uuid(request.uuid), action,
                                                  request.id);
  // A check that yields no result counts as false. The reply is the request itself with the
  // outcome filled in, so the peer can match it by uuid and id.
  request.outcome = checked.value_or(false);
  Data answer = Data(std::move(request));
  co_await reply(connection, std::move(answer));
}

asio::awaitable<void> arm(IpcConnection& connection, msg::WaylandScreencastRestoreToken request) {
  // The names are bound by reference to the request's own pair, so moving the key empties the
  // request. Both branches therefore finish using the key before they move it into the answer.
  auto& [key, command] = request.value;
  if (command == "get") {
    std::string value = option_default_override(key);
    Data answer =
        Data(msg::WaylandScreencastRestoreToken{StringPair{std::move(key), std::move(value)}});
    co_await reply(connection, std::move(answer));
  } else if (command == "clear") {
    // Clearing stores an empty string under the key, and the empty value in the reply confirms it.
    // A command other than "get" or "clear" gets no reply.
    config::store_local_option(key, "");
    Data answer = Data(msg::WaylandScreencastRestoreToken{StringPair{std::move(key), ""}});
    co_await reply(connection, std::move(answer));
  }
}

asio::awaitable<void> arm(IpcConnection&, msg::Close) { co_await handle_close_request(); }

}  // namespace

boost::asio::awaitable<void> ipc_dispatch_request(IpcConnection& connection, Data message) {
  // The lambda is not a coroutine: it only creates the arm's awaitable and returns. The payload is
  // moved into the arm's own parameter, and the connection reference comes from the caller, so
  // nothing in the arm depends on the lambda once it has returned.
  co_await std::visit(
      [&connection](auto& kind) -> asio::awaitable<void> {
        return arm(connection, std::move(kind));
      },
      message);
}

}  // namespace corvend_remote::ipc
