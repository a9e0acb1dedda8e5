/*
 * Compares two readings of the service's options and triggers only the follow-up work that the
 * differences call for. A caller takes the snapshot before it changes options and passes it in
 * afterwards; a snapshot taken after the change would show no difference. Server and TLS
 * differences merge into one rendezvous restart, while the audio and account steps are decided
 * separately.
 */
#include "src/ipc/restart_effects/restart_effects.h"

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/tls/tls_cache.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/connection/account_access.h"

namespace corvend_remote::ipc {
namespace {

using trov_common::config::option_value;

// Capture and comparison share these keys, so an option added to the snapshot needs a reading in
// both places.
constexpr char kStopService[] = "stop-service";
constexpr char kAudioInput[] = "audio-input";
constexpr char kVoiceCallInput[] = "voice-call-input";
constexpr char kAllowWebsocket[] = "allow-websocket";
constexpr char kDisableUdp[] = "disable-udp";
constexpr char kInsecureTlsFallback[] = "allow-insecure-tls-fallback";
constexpr char kApiServer[] = "api-server";

// Read anew and in this order, stopping at the first difference.
bool server_options_changed(const RestartOptionsSnapshot& before) {
  return option_value(kStopService) != before.stop_service ||
         trov_common::config::rendezvous_server_list() != before.server_list ||
         option_value(kAllowWebsocket) != before.allow_websocket ||
         option_value(kDisableUdp) != before.disable_udp ||
         option_value(kApiServer) != before.api_server;
}

}  // namespace

RestartOptionsSnapshot capture_restart_options() {
  RestartOptionsSnapshot s;
  s.stop_service = option_value(kStopService);
  s.server_list = trov_common::config::rendezvous_server_list();
  s.audio_input = option_value(kAudioInput);
  s.voice_call_input = option_value(kVoiceCallInput);
  s.allow_websocket = option_value(kAllowWebsocket);
  s.disable_udp = option_value(kDisableUdp);
  s.allow_insecure_tls_fallback = option_value(kInsecureTlsFallback);
  s.api_server = option_value(kApiServer);
  s.account_access = server::connection::account_access_enabled();
  return s;
}

void apply_restart_effects(const RestartOptionsSnapshot& before) {
  bool restart = false;
  // A changed fallback option forces the restart by itself, so the other server options need no
  // comparison. The caches are cleared before the restart is requested, so that new connections do
  // not start from the old TLS results.
  if (option_value(kInsecureTlsFallback) != before.allow_insecure_tls_fallback) {
    trov_common::tls::clear_tls_caches();
    restart = true;
  } else {
    restart = server_options_changed(before);
  }
  // Changing "disable-udp" and "api-server" together still leads to a single request.
  if (restart) rendezvous_mediator::request_rendezvous_restart();

  if (option_value(kAudioInput) != before.audio_input) {
    server::audio_service::request_audio_restart();
  }
  // The value is read once into a local, so the one compared is the one passed on.
  if (std::string voice = option_value(kVoiceCallInput); voice != before.voice_call_input) {
    server::audio_service::update_call_audio_input(std::move(voice), /*force=*/true);
  }
  // This call has no comparison around it; it receives the earlier access state on each run, even
  // when no option differs.
  server::connection::revoke_account_access_sessions(before.account_access);
}

}  // namespace corvend_remote::ipc
