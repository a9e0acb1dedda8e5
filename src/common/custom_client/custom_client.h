#pragma once

// The signed custom-client file "custom.txt" in the bundle's Resources folder: Base64 of an
// Ed25519 signed message (signature, then a JSON object) that renames the application and
// fills the default, override, built-in and hard settings maps. Applied once at start-up on
// the main thread, before other threads exist and before logging is set up; nothing changes
// unless every check passes.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/trov_common/src/config/options.h"

namespace corvend_remote::common {

// Applies the file beside the running executable; a missing or bad file changes nothing.
void apply_custom_client_file();
// Applies "<folder of executable_path>/../Resources/custom.txt".
void apply_custom_client_file_for_executable(std::string_view executable_path);
// Decodes, verifies with the built-in key and applies the file's text. Whether it applied.
bool parse_custom_client_settings(std::string_view text);
// Decodes `text` and verifies it with `public_key_base64`; the signed JSON object, or none
// after logging why.
std::optional<nlohmann::json> open_custom_client_text(std::string_view text,
                                                      std::string_view public_key_base64);
// Routes the string entries of one settings object into the display, local or general map
// of its kind or the built-in map, by the key lists; unknown keys go into all four.
void route_custom_settings(const nlohmann::json& settings,
                           trov_common::config::SettingsMap& display,
                           trov_common::config::SettingsMap& local,
                           trov_common::config::SettingsMap& general,
                           trov_common::config::SettingsMap& builtin);

// The built-in verification key (Base64 of 32 bytes), a build setting.
std::string_view custom_client_verification_key();

}  // namespace corvend_remote::common
