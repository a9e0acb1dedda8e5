/*
 * Computes the text answers and small decisions that request handlers need, from the configuration
 * store, session state and the platform. Nothing is cached between calls, so two calls around a
 * write can differ, and handlers use that to compare the connection mode before and after. A
 * missing optional means there is no answer, while an empty string is an answer in itself.
 */
#include "src/ipc/dispatch/arm_values.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/device_id.h"
#include "libs/trov_common/src/config/key_pair.h"
#include "libs/trov_common/src/config/local_prefs.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/password_security.h"
#include "libs/trov_common/src/config/permanent_password.h"
#include "libs/trov_common/src/config/proxy.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/config/trusted_devices.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/common/app_name/app_name.h"
#include "src/common/server_address/server_address.h"
#include "src/platform/current_username.h"
#include "src/server/audio_service/audio_service.h"
#include "src/trovs_http/sync/switch_grant.h"

namespace corvend_remote::ipc {
namespace {

namespace config = trov_common::config;

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ","));
}

// Invalid text is dropped whole, not repaired, so one bad byte empties the entire path.
std::string utf8_or_empty(std::string text) {
  return trov_common::is_valid_utf8(text) ? std::move(text) : std::string();
}

}  // namespace

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

std::string fingerprint_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte plus room for the blanks: 3 bytes reserve 6 + 1 = 7, the exact length of
  // "12ab cd". An even count reserves one character more than it needs.
  out.reserve(bytes.size() * 2 + bytes.size() / 2);
  std::size_t digits = 0;
  for (std::uint8_t byte : bytes) {
    for (int nibble : {byte >> 4, byte & 0x0F}) {
      // The blank is written before a digit that opens a new group, never after a group, so the
      // text has no trailing blank. Bytes 12 ab give "12ab"; a third byte cd makes it "12ab cd".
      if (digits > 0 && digits % 4 == 0) out += ' ';
      out += kDigits[nibble];
      ++digits;
    }
  }
  return out;
}

bool is_direct_connection() {
  return !config::socks_proxy_settings() && config::option_value("allow-websocket") != "Y";
}

std::optional<std::string> privacy_mode_impl_key_option(const StringMap& options) {
  auto it = options.find("privacy-mode-impl-key");
  if (it == options.end()) return std::nullopt;
  return it->second;
}

std::string option_default_override(std::string_view key) {
  std::string value = config::local_option_value(key);
  // Comes before the check for a non-empty value, which would otherwise return the short code
  // unchanged.
  if (key == "lang" && (value == "pt" || value == "br")) return "pt-br";
  if (!value.empty()) return value;
  // From here on the stored value is empty, so a choice the user made always wins over the
  // defaults. UDP punching is tested first because built-in servers turn it on, whereas the shared
  // rule below can give only "" or "N".
  if (key == "enable-udp-punch" && config::uses_builtin_servers(std::nullopt)) return "Y";
  if (key == "enable-udp-punch" || key == "enable-webrtc" || key == "enable-ipv6-punch") {
    return common::is_upstream_project_host(config::current_rendezvous_server()) ? "" : "N";
  }
  return value;
}

std::string option_override_for(std::string key) { return option_default_override(key); }

std::string system_info_text() {
  return fmt::format(
      "log_path: {}, config: {}, username: {}", utf8_or_empty(trov_common::paths::log_dir_path()),
      utf8_or_empty(trov_common::paths::config_file_path("")), platform::current_username());
}

std::optional<std::string> config_read_value(std::string_view name) {
  if (name == "id") return config::device_id();
  if (name == "salt") return config::salt_or_generate();
  if (name == "unlock-pin") return config::unlock_pin_value();
  if (name == "temporary-password") return config::temporary_password_value();
  if (name == "voice-call-input") return server::audio_service::current_call_audio_input();
  if (name == "fingerprint") {
    // Until the key is confirmed the answer is none rather than the fingerprint of an unconfirmed
    // key.
    if (!config::is_key_confirmed()) return std::nullopt;
    return fingerprint_text(config::device_key_pair().public_key);
  }
  if (name == "trusted-devices") return config::trusted_devices_json();
  if (name == "rendezvous_server") {
    // The current server comes first and the full list follows, so current "a" with list a, b
    // reads "a,a,b". Readers must expect the repeat, and an empty list leaves a trailing comma.
    return config::current_rendezvous_server() + "," + joined(config::rendezvous_server_list());
  }
  if (name == "rendezvous_servers") return joined(config::rendezvous_server_list());
  if (name == "permanent-password-set") return config::has_permanent_password() ? "Y" : "N";
  if (name == "permanent-password-is-preset") {
    return config::permanent_password_is_preset() ? "Y" : "N";
  }
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = config::permanent_password_storage_and_salt();
    // One string carries both parts: storage before the line break, salt after it.
    return storage + "\n" + salt;
  }
  if (name == "hide_cm") {
    // Answered only when the server sync flag is set or the application has a custom name;
    // otherwise the reader gets none, which differs from "false".
    if (!trovs_http::sync::server_sync_flag() && !common::has_custom_app_name()) {
      return std::nullopt;
    }
    return std::string(bool_text(config::hide_cm_allowed()));
  }
  return std::nullopt;
}

}  // namespace corvend_remote::ipc
