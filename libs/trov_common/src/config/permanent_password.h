#pragma once

// The permanent password as `Config` stores it, its salt and the preset password of the
// custom-client file. Storage forms: "" (none); "01" + Base64 of a sealed "00" + Base64 of
// SHA-256(password, salt) (current); "00" + a sealed password (legacy, opened into memory);
// anything else (a legacy plain password, written sealed). Any thread may call these.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/trov_common/src/config/config_types.h"

namespace trov_common::config {

using PasswordHash = std::array<std::uint8_t, 32>;

// Checks the record's storage; opens a legacy sealed storage in place. The error text when
// it is invalid.
std::optional<std::string> validate_password_storage(Config& record);
// The 32 hash bytes of a current storage, none for any other text.
std::optional<PasswordHash> decode_hashed_password(std::string_view storage);
// SHA-256 of the password's bytes followed by the salt's bytes.
PasswordHash hash_password_with_salt(std::string_view password, std::string_view salt);
// Whether `storage` with `salt` can be checked against a password.
bool password_storage_usable(std::string_view storage, std::string_view salt);
// Whether a permanent password is in force: a usable storage, or else a usable preset.
bool has_permanent_password();
// Whether nothing is stored and the preset password is in force.
bool permanent_password_is_preset();
// The preset "password" and "salt" of the hard settings, empty when absent.
std::pair<std::string, std::string> preset_permanent_password();
bool preset_password_usable();
// Storage and salt of the current record.
std::pair<std::string, std::string> permanent_password_storage_and_salt();
// Sets (or with "" clears) the permanent password; clears the trusted devices when the
// storage changed. False when refused.
bool change_permanent_password(std::string_view password);

// The stored salt; generated and stored when empty.
std::string salt_or_generate();
// Replaces the salt; refused while a hashed storage with a salt exists.
void store_salt(const std::string& salt);

// Built-in switch "disable-change-permanent-password" is "Y".
bool permanent_password_change_disabled();

}  // namespace trov_common::config
