#pragma once

// Sealing of secret configuration fields with a key made from the machine UUID: the file holds
// "00" + Base64(0x01, nonce, secret box). No key is stored; a file copied to another machine
// does not open there, and such a value is left as it is rather than sealed twice.
// Any thread may call these, also while holding a record's write lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trov_common::config {

// Limit of ids, passwords, PINs and proxy passwords, in characters.
inline constexpr std::size_t kSealLimit = 128;
// Limit of the trusted-device list, in characters.
inline constexpr std::size_t kTrustedDevicesSealLimit = 1048576;

// Outcome of opening a field.
struct OpenedField {
  std::string text;  // the plain text when decrypted, else the input unchanged
  bool decrypted = false;
  bool should_store = false;  // a plain value the caller should seal and write back

  bool operator==(const OpenedField&) const = default;
};

// Seals (`encrypt`) or opens `data` with the machine key; opening yields none when no key opens.
std::optional<std::vector<std::uint8_t>> machine_secretbox(std::span<const std::uint8_t> data,
                                                           bool encrypt);
// "00" + Base64 of the sealed text; unchanged when it already looks sealed ("Duplicate
// encryption!"). A text over `max_chars` characters is sealed whole with a warning naming
// `field`, since opening has no limit and dropping it would lose the value.
std::string encrypt_unless_encrypted(std::string_view text, std::size_t max_chars,
                                     std::string_view field);
// Opens a "00" field.
OpenedField decrypt_if_encrypted(std::string_view text);
// The value to write for `plain` when the file held `previous`: `previous` itself when it
// opens to `plain` (sealing draws a fresh nonce each time), else a fresh seal (limit 128).
std::string encrypt_for_storage(std::string_view plain, std::string_view previous,
                                std::string_view field);
// Opens a "01" field (the permanent-password storage).
OpenedField decrypt_versioned_storage(std::string_view text);

// Whether `text` is "00" + Base64 of at least 16 bytes (the smallest sealed box).
bool looks_sealed(std::string_view text);
// Standard Base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict standard Base64: padding required, no white space, no stray bits.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace trov_common::config
