/*
 * Stores, checks and replaces the permanent password. A new password is hashed with SHA-256
 * together with the salt, written as "00" plus Base64, sealed with machine_secretbox and stored as
 * "01" plus Base64 of the result. Decoding peels these layers off in reverse, and the prefixes
 * tell the stored forms apart. When nothing is stored, the preset from hard_options takes over.
 * The hash depends on the salt, so both are read together and changing the salt is restricted once
 * a hash is stored.
 */
#include "libs/trov_common/src/config/permanent_password.h"

#include <sodium.h>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/password_security.h"
#include "libs/trov_common/src/config/trusted_devices.h"
#include "libs/trov_common/src/log/log.h"

namespace trov_common::config {
namespace {

constexpr char kLogTarget[] = "trov_common::config";
constexpr char kStorageLogTarget[] = "trov_common::config::permanent_password";
constexpr std::size_t kSaltLength = 32;
constexpr char kInvalidHash[] = "Invalid permanent password encrypted hash storage";

static_assert(crypto_hash_sha256_BYTES == 32);

// substr shortens the range when `text` is shorter than the prefix, so a short text compares
// unequal instead of being read past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void wipe(std::string& text) { sodium_memzero(text.data(), text.size()); }

// "00" + Base64 of exactly 32 bytes: the inner hash text.
std::optional<PasswordHash> decode_inner_hash(std::string_view text) {
  // The decoded length is checked before the copy because PasswordHash is a fixed array that a
  // longer result would overrun.
  if (text.size() < 2 || !starts_with(text, "00")) return std::nullopt;
  auto bytes = base64_decode(text.substr(2));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PasswordHash out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return out;
}

// Salt rule: a current-looking storage, or a sealed one that does not open here.
bool looks_hashed(std::string_view storage) {
  // An "01" prefix is enough even when the content cannot be opened, since such a storage may hold
  // a hash that still needs its salt.
  if (decode_hashed_password(storage) || starts_with(storage, "01")) return true;
  if (!looks_sealed(storage)) return false;
  // A sealed storage that opens is not counted: its text can be recovered without the salt.
  OpenedField opened = decrypt_if_encrypted(storage);
  wipe(opened.text);
  return !opened.decrypted;
}

std::string stored_storage() {
  std::string storage;
  read_config([&](const Config& c) { storage = c.password; });
  return storage;
}

// Whether `password` is the preset password; only a usable preset matches.
bool matches_preset(std::string_view password, const std::string& preset,
                    const std::string& preset_salt) {
  // Without a salt the preset is plain text and is compared directly. The sizes must be equal
  // first, because sodium_memcmp reads the same number of bytes from both sides.
  if (preset_salt.empty()) {
    return password.size() == preset.size() &&
           sodium_memcmp(password.data(), preset.data(), preset.size()) == 0;
  }
  // With a salt the preset must itself be an inner hash text; a malformed one matches no password.
  auto expected = decode_inner_hash(preset);
  if (!expected) return false;
  PasswordHash actual = hash_password_with_salt(password, preset_salt);
  // sodium_memcmp takes the same time wherever the first difference is, unlike an ordinary
  // comparison.
  const bool same = sodium_memcmp(actual.data(), expected->data(), actual.size()) == 0;
  sodium_memzero(actual.data(), actual.size());
  sodium_memzero(expected->data(), expected->size());
  return same;
}

// "01" + Base64 of the sealed inner hash text; none when it cannot be computed.
std::optional<std::string> current_storage(std::string_view password, std::string_view salt) {
  PasswordHash hash = hash_password_with_salt(password, salt);
  std::string inner = "00" + base64_encode(hash);
  sodium_memzero(hash.data(), hash.size());
  std::optional<std::string> out;
  // A text over the sealing limit, or a failed sealing, gives no result, and
  // change_permanent_password then keeps the old password.
  if (inner.size() <= kSealLimit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(inner.data());
    if (auto sealed = machine_secretbox({bytes, inner.size()}, true)) {
      out = "01" + base64_encode(*sealed);
    }
  }
  wipe(inner);
  return out;
}

}  // namespace

// Returns an error text for a storage that cannot be used, or nothing when there is no complaint.
// It can also change the record: an "00" storage that opens is replaced by its opened text.
std::optional<std::string> validate_password_storage(Config& record) {
  const std::string& storage = record.password;
  // One character is too short to carry a version prefix, so there is nothing to check.
  if (storage.size() <= 1) return std::nullopt;
  if (starts_with(storage, "00")) {
    OpenedField opened = decrypt_if_encrypted(storage);
    if (opened.decrypted) {
      // `storage` refers to this same string, so it must not be read as the old value from here
      // on.
      wipe(record.password);
      record.password = std::move(opened.text);
      return std::nullopt;
    }
    // An unopened "00" text is accepted as it stands if should_store is set, and reported as
    // invalid otherwise.
    if (opened.should_store) return std::nullopt;
    return kInvalidHash;
  }
  OpenedField opened = decrypt_versioned_storage(storage);
  // A storage that does not open as a versioned one is no error here; only opened content is
  // checked for a salt and a proper hash.
  if (!opened.decrypted) return std::nullopt;
  std::optional<std::string> error;
  if (record.salt.empty()) {
    error = "Permanent password hash storage requires a non-empty salt";
  } else if (!decode_inner_hash(opened.text)) {
    error = kInvalidHash;
  }
  wipe(opened.text);
  return error;
}

// Gives the hash only when all three steps succeed: the "01" prefix, the opening and the inner
// decoding. The opened text is wiped whichever step fails.
std::optional<PasswordHash> decode_hashed_password(std::string_view storage) {
  if (!starts_with(storage, "01")) return std::nullopt;
  OpenedField opened = decrypt_versioned_storage(storage);
  std::optional<PasswordHash> out;
  if (opened.decrypted) out = decode_inner_hash(opened.text);
  wipe(opened.text);
  return out;
}

// The password goes in first and the salt second. Stored hashes depend on this order, so swapping
// the two calls would make existing passwords stop matching.
PasswordHash hash_password_with_salt(std::string_view password, std::string_view salt) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()),
                            salt.size());
  PasswordHash out{};
  crypto_hash_sha256_final(&state, out.data());
  // The hash state buffers input bytes, which can include the password itself.
  sodium_memzero(&state, sizeof state);
  return out;
}

bool password_storage_usable(std::string_view storage, std::string_view salt) {
  if (storage.empty()) return false;
  // A proper hash without its salt cannot be compared with anything, so it does not count as
  // usable.
  if (decode_hashed_password(storage)) return !salt.empty();
  // Content that opens but is not a hash is refused at once. An "01" text that does not open goes
  // on to the checks below.
  if (storage.size() > 1 && starts_with(storage, "01")) {
    OpenedField opened = decrypt_versioned_storage(storage);
    wipe(opened.text);
    if (opened.decrypted) {
      LOG_ERROR(kStorageLogTarget,
                "Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
  }
  OpenedField opened = decrypt_if_encrypted(storage);
  wipe(opened.text);
  // What is left to refuse is an "00" text of two or more characters that neither opened nor has
  // should_store set.
  if (storage.size() == 1 || !starts_with(storage, "00") || opened.decrypted ||
      opened.should_store) {
    return true;
  }
  LOG_ERROR(kStorageLogTarget,
            "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

std::pair<std::string, std::string> preset_permanent_password() {
  return {hard_options().get("password").value_or(""), hard_options().get("salt").value_or("")};
}

bool preset_password_usable() {
  auto [password, salt] = preset_permanent_password();
  // Without a salt any non-empty preset will do; with one it must decode as an inner hash, the
  // same condition that matches_preset applies.
  const bool usable = !password.empty() && (salt.empty() || decode_inner_hash(password));
  wipe(password);
  return usable;
}

// The preset is considered only when nothing is stored; a stored password that is unusable does
// not bring the preset back.
bool has_permanent_password() {
  auto [storage, salt] = permanent_password_storage_and_salt();
  const bool usable =
      storage.empty() ? preset_password_usable() : password_storage_usable(storage, salt);
  wipe(storage);
  return usable;
}

bool permanent_password_is_preset() {
  std::string storage = stored_storage();
  const bool empty = storage.empty();
  wipe(storage);
  return empty && preset_password_usable();
}

std::pair<std::string, std::string> permanent_password_storage_and_salt() {
  std::pair<std::string, std::string> out;
  // Both are copied in a single read, so the salt belongs to the returned hash even if another
  // thread changes the password right after.
  read_config([&](const Config& c) { out = {c.password, c.salt}; });
  return out;
}

// Sets a new password, or removes the stored one when `password` is empty, after which a usable
// preset applies again. Entering the preset while nothing is stored succeeds without writing. If
// another password is stored, the preset is hashed and saved like any other text.
bool change_permanent_password(std::string_view password) {
  if (permanent_password_change_disabled()) return false;
  auto [preset, preset_salt] = preset_permanent_password();
  const bool is_preset =
      !password.empty() && !preset.empty() && matches_preset(password, preset, preset_salt);
  wipe(preset);
  if (is_preset) {
    std::string storage = stored_storage();
    const bool nothing_stored = storage.empty();
    wipe(storage);
    // The preset stays the permanent password while nothing is stored.
    if (nothing_stored) return true;
  }

  bool refused = false;
  update_config(
      [&](Config& c) {
        std::string next;
        if (!password.empty()) {
          // A missing salt is created in the same update as the hash that uses it, so one save
          // covers both.
          if (c.salt.empty()) c.salt = random_string_from(kSaltLength, kPasswordAlphabet);
          auto storage = current_storage(password, c.salt);
          if (!storage) {
            LOG_ERROR(kLogTarget, "Failed to compute permanent password storage; refusing update");
            refused = true;
            return false;
          }
          next = std::move(*storage);
        }
        // Covers removing a password when none is stored: both texts are empty and the record
        // counts as unchanged.
        if (next == c.password) return false;
        wipe(c.password);
        c.password = std::move(next);
        return true;
      },
      // Devices trusted under the old password must not keep skipping it.
      [] { clear_trusted_devices(); });
  // An unchanged password still counts as success; past the switch check, only a storage that
  // could not be computed gives false.
  return !refused;
}

// Generates a salt only when the record has none. It goes through store_salt, which accepts a new
// salt for a record without one even if the password looks hashed.
std::string salt_or_generate() {
  std::string salt;
  read_config([&](const Config& c) { salt = c.salt; });
  if (!salt.empty()) return salt;
  salt = random_string_from(kSaltLength, kPasswordAlphabet);
  store_salt(salt);
  return salt;
}

void store_salt(const std::string& salt) {
  update_config([&](Config& c) {
    if (c.salt == salt) return false;
    // A hash made with salt A cannot match once the record says B, so replacing a non-empty salt
    // is refused. Setting an empty one is allowed with a warning, as there is no earlier salt to
    // lose.
    if (looks_hashed(c.password)) {
      if (!c.salt.empty()) {
        LOG_ERROR(kLogTarget, "Refusing to set salt because permanent password is hashed");
        return false;
      }
      LOG_WARN(kLogTarget, "Salt is empty but permanent password is hashed and salt is empty");
    }
    c.salt = salt;
    return true;
  });
}

bool permanent_password_change_disabled() {
  // Comparing optionals makes a missing entry unequal to "Y", so changes are allowed unless the
  // switch is set exactly.
  return builtin_options().get("disable-change-permanent-password") ==
         std::optional<std::string>("Y");
}

}  // namespace trov_common::config
