#pragma once

// Values the dispatcher's arms answer with or decide by. Any thread; each reads the
// configuration store as it is at the call.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/ipc/data/data.h"

namespace corvend_remote::ipc {

// "true" or "false".
std::string_view bool_text(bool value);

// Lowercase hexadecimal, two digits per byte, in groups of four characters separated by one
// blank; empty input gives "".
std::string fingerprint_text(std::span<const std::uint8_t> bytes);

// No proxy is in force and "allow-websocket" is not exactly "Y".
bool is_direct_connection();

// The map's "privacy-mode-impl-key" value (even empty), none when the key is absent.
std::optional<std::string> privacy_mode_impl_key_option(const StringMap& options);

// The local option with the computed defaults: "pt"/"br" language as "pt-br"; empty punch and
// WebRTC switches by the servers in use.
std::string option_default_override(std::string_view key);
std::string option_override_for(std::string key);

// "log_path: {}, config: {}, username: {}"; a path that is not UTF-8 is written empty.
std::string system_info_text();

// The Config name table: the read answer for `name` (none for a name not in it).
std::optional<std::string> config_read_value(std::string_view name);

}  // namespace corvend_remote::ipc
