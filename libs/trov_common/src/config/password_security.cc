/*
 * Generates random passwords from the current options, keeps one temporary password in memory, and
 * guards access to the PIN stored in Config2. The temporary password is made on first use and
 * replaced as a whole under a write lock, so readers get either the old or the new one. The PIN
 * functions check the built-in switch first and leave Config2 alone while the PIN is disabled.
 */
#include "libs/trov_common/src/config/password_security.h"

#include <sodium.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/options.h"

namespace trov_common::config {
namespace {

struct TemporaryPassword {
  std::once_flag made;
  std::shared_mutex lock;
  std::string value;
};

TemporaryPassword& temporary_password_global() {
  static TemporaryPassword* t = new TemporaryPassword();
  // Threads arriving together wait here until the first password is set, so none of them can read
  // the initial empty value.
  std::call_once(t->made, [] {
    std::string first = generate_temporary_password();
    std::unique_lock guard(t->lock);
    t->value = std::move(first);
  });
  return *t;
}

// The match is exact and a missing key gives false, so "y" does not switch anything on.
bool builtin_is(std::string_view key, std::string_view on) {
  auto value = builtin_options().get(key);
  return value && *value == on;
}

}  // namespace

std::string random_string_from(std::size_t length, std::string_view alphabet) {
  // The result is empty when libsodium cannot start or there is nothing to choose from, so callers
  // can get less than `length` characters.
  if (sodium_init() < 0 || alphabet.empty()) return {};
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    // The 32-character password alphabet divides 2^64 evenly, so its characters are equally
    // likely. With 10 digits, 0 to 5 each get one value more out of about 1.8e18, which is
    // negligible.
    out += alphabet[value % alphabet.size()];
  }
  return out;
}

std::string generate_temporary_password() {
  const std::string length_option = option_value("temporary-password-length");
  const std::size_t length = length_option == "10" ? 10 : length_option == "8" ? 8 : 6;
  const bool numeric = option_value("allow-numeric-one-time-password") == "Y";
  return random_string_from(length, numeric ? kDigitAlphabet : kPasswordAlphabet);
}

void regenerate_temporary_password() {
  // Generated before the lock is taken, so readers wait only for the swap.
  std::string next = generate_temporary_password();
  TemporaryPassword& t = temporary_password_global();
  std::unique_lock guard(t.lock);
  sodium_memzero(t.value.data(), t.value.size());
  t.value = std::move(next);
}

std::string temporary_password_value() {
  TemporaryPassword& t = temporary_password_global();
  std::shared_lock guard(t.lock);
  return t.value;
}

bool hide_cm_allowed() {
  return option_value("approve-mode") == "password" &&
         option_value("verification-method") == "use-permanent-password" &&
         option_value("allow-hide-cm") == "Y";
}

// While the PIN is disabled the stored one is hidden, not erased, so it applies again once the
// switch is gone.
std::string unlock_pin_value() {
  if (unlock_pin_disabled()) return {};
  std::string pin;
  read_config2([&](const Config2& c) { pin = c.unlock_pin; });
  return pin;
}

void store_unlock_pin(const std::string& pin) {
  if (unlock_pin_disabled()) return;
  update_config2([&](Config2& c) {
    if (c.unlock_pin == pin) return false;
    // Zeroes the old PIN before the assignment, which may free or only partly overwrite its
    // buffer. An empty `pin` clears the stored one.
    sodium_memzero(c.unlock_pin.data(), c.unlock_pin.size());
    c.unlock_pin = pin;
    return true;
  });
}

bool unlock_pin_disabled() { return builtin_is("disable-unlock-pin", "Y"); }

bool device_registration_disabled() { return builtin_is("register-device", "N"); }

}  // namespace trov_common::config
