#pragma once

// The temporary (one-time) password, the unlock PIN, the random texts that salts and
// temporary passwords share, and the switches around them. Any thread may call these.

#include <cstddef>
#include <string>
#include <string_view>

namespace trov_common::config {

// Digits 2 to 9 and the lower-case letters without l and o: nothing to misread.
inline constexpr std::string_view kPasswordAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
inline constexpr std::string_view kDigitAlphabet = "0123456789";

// `length` characters of `alphabet`, each from a fresh 64-bit value of the system CSPRNG.
std::string random_string_from(std::size_t length, std::string_view alphabet);

// A new temporary password: 10 or 8 characters when "temporary-password-length" is exactly
// "10" or "8", else 6; digits only when "allow-numeric-one-time-password" is "Y".
std::string generate_temporary_password();
// Replaces the process's temporary password with a new one.
void regenerate_temporary_password();
// The process's temporary password (made on first use, never stored).
std::string temporary_password_value();
// Whether the connection manager may be hidden: approve by password, permanent password
// only, and "allow-hide-cm" set.
bool hide_cm_allowed();

// The unlock PIN of Config2; empty while the PIN is disabled.
std::string unlock_pin_value();
// Stores the PIN when it changed; ignored while the PIN is disabled.
void store_unlock_pin(const std::string& pin);
// Built-in switch "disable-unlock-pin" is "Y".
bool unlock_pin_disabled();
// Built-in switch "register-device" is "N".
bool device_registration_disabled();

}  // namespace trov_common::config
