/*
 * Seals and opens text fields with libsodium's secret box under a key taken from the machine UUID.
 * Sealing runs from encrypt_for_storage through encrypt_unless_encrypted to machine_secretbox,
 * whose bytes are then Base64-encoded behind a two-character prefix. Opening strips the prefix,
 * decodes, and lets machine_secretbox try the UUID key and then the stored device public key. A
 * field that does not open is no error: its text comes back unchanged, with flags telling the
 * caller whether to seal it.
 */
#include "libs/trov_common/src/config/field_seal.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/key_pair_source.h"
#include "libs/trov_common/src/config/machine_uid.h"
#include "libs/trov_common/src/log/log.h"

namespace trov_common::config {
namespace {

constexpr char kLogTarget[] = "trov_common::password_security";
constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;  // 24
constexpr std::size_t kTagBytes = crypto_secretbox_MACBYTES;      // 16
constexpr std::size_t kHeaderBytes = 1 + kNonceBytes;

static_assert(crypto_secretbox_KEYBYTES == 32);

// Opened bytes as text: a value sealed from bytes that are not UTF-8 still reads as text.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ensure_sodium() {
  // A function-local static runs sodium_init once, even when several threads arrive together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// 32 bytes from the key source: truncated or zero-padded. Wiped when it goes out of scope.
class MachineKey {
 public:
  // Takes the source by value and wipes it, so callers should move it in. A 36-byte source gives
  // its first 32 bytes; a 16-byte one is followed by 16 zeros.
  explicit MachineKey(std::vector<std::uint8_t> source) {
    std::copy_n(source.begin(), std::min(source.size(), bytes_.size()), bytes_.begin());
    sodium_memzero(source.data(), source.size());
  }
  ~MachineKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes_{};
};

std::optional<std::vector<std::uint8_t>> open_box(std::span<const std::uint8_t> box,
                                                  const unsigned char* nonce,
                                                  const MachineKey& key) {
  // Without this check the subtraction below would wrap around. Exactly 16 bytes is valid and
  // opens to an empty text.
  if (box.size() < kTagBytes) return std::nullopt;
  std::vector<std::uint8_t> plain(box.size() - kTagBytes);
  if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce, key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

// The current form, then the legacy zero-nonce form over the whole value.
std::optional<std::vector<std::uint8_t>> open_with(std::span<const std::uint8_t> value,
                                                   const MachineKey& key) {
  // The current form needs at least 1 + 24 + 16 = 41 bytes. A legacy box can begin with 0x01 by
  // chance, so a failed attempt falls through to the legacy form instead of ending here.
  if (value.size() >= kHeaderBytes + kTagBytes && value[0] == kVersion) {
    if (auto plain = open_box(value.subspan(kHeaderBytes), value.data() + 1, key)) return plain;
  }
  static const std::array<unsigned char, kNonceBytes> zero_nonce{};
  return open_box(value, zero_nonce.data(), key);
}

// Counts the bytes that are not UTF-8 continuation bytes, so "é" (0xC3 0xA9) is one character.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string seal_text(std::string_view text) {
  auto sealed = machine_secretbox(as_bytes(text), true);
  // Dereferenced without a test because the encrypting path of machine_secretbox always returns a
  // value.
  return "00" + base64_encode(*sealed);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> machine_secretbox(std::span<const std::uint8_t> data,
                                                           bool encrypt) {
  ensure_sodium();
  std::vector<std::uint8_t> uid = machine_uid_bytes();
  if (encrypt) {
    MachineKey key(std::move(uid));
    // Laid out as version, nonce, then tag and ciphertext: 5 bytes of text take 25 + 16 + 5 = 46
    // bytes.
    std::vector<std::uint8_t> out(kHeaderBytes + kTagBytes + data.size());
    out[0] = kVersion;
    // Must be filled before the next call, which reads the nonce from this buffer.
    randombytes_buf(out.data() + 1, kNonceBytes);
    crypto_secretbox_easy(out.data() + kHeaderBytes, data.data(), data.size(), out.data() + 1,
                          key.data());
    return out;
  }
  // MachineKey consumes and wipes `uid`, so a copy is needed for the comparison with the public
  // key further down.
  std::vector<std::uint8_t> uid_copy = uid;
  {
    MachineKey key(std::move(uid));
    if (auto plain = open_with(data, key)) {
      sodium_memzero(uid_copy.data(), uid_copy.size());
      return plain;
    }
  }
  // A value sealed while the UUID was unreadable used the device public key.
  std::optional<std::vector<std::uint8_t>> stored;
  if (auto source = key_pair_source()) stored = source->stored_public_key();
  // When the UUID bytes already were the public key, a second attempt would fail in the same way
  // and is skipped.
  const bool same_as_tried = stored && *stored == uid_copy;
  sodium_memzero(uid_copy.data(), uid_copy.size());
  if (!stored || same_as_tried) return std::nullopt;
  MachineKey fallback(std::move(*stored));
  return open_with(data, fallback);
}

std::string encrypt_unless_encrypted(std::string_view text, std::size_t max_chars,
                                     std::string_view field) {
  if (text.empty()) return {};
  if (text.size() >= 3 && looks_sealed(text)) {
    LOG_ERROR(kLogTarget, "Duplicate encryption!");
    return std::string(text);
  }
  if (std::size_t chars = count_chars(text); chars > max_chars) {
    LOG_WARN(kLogTarget, "Sealing {} whole: {} characters exceed its limit of {}", field, chars,
             max_chars);
  }
  return seal_text(text);
}

OpenedField decrypt_if_encrypted(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > 2 && text.substr(0, 2) == "00") {
    if (auto bytes = base64_decode(text.substr(2))) {
      if (auto plain = machine_secretbox(*bytes, false)) {
        OpenedField out{as_text(*plain), true, false};
        sodium_memzero(plain->data(), plain->size());
        return out;
      }
    }
  }
  // Text that looks sealed but does not open is kept and not offered for sealing. A PIN "0012" has
  // the prefix, but "12" is not padded Base64, so it counts as plain and should_store is true.
  return {std::string(text), false, !looks_sealed(text)};
}

std::string encrypt_for_storage(std::string_view plain, std::string_view previous,
                                std::string_view field) {
  OpenedField stored = decrypt_if_encrypted(previous);
  // An empty `previous` comes back with decrypted false, so it does not count as unchanged. The
  // comparison must precede the wipe, which zeroes the opened text.
  const bool unchanged = stored.decrypted && stored.text == plain;
  sodium_memzero(stored.text.data(), stored.text.size());
  if (unchanged) return std::string(previous);
  return encrypt_unless_encrypted(plain, kSealLimit, field);
}

OpenedField decrypt_versioned_storage(std::string_view text) {
  if (text.size() > 2 && text.substr(0, 2) == "01") {
    if (auto bytes = base64_decode(text.substr(2))) {
      if (auto plain = machine_secretbox(*bytes, false)) {
        OpenedField out{as_text(*plain), true, false};
        sodium_memzero(plain->data(), plain->size());
        return out;
      }
    }
  }
  // No looks_sealed test here: whatever does not open, empty text included, is returned with
  // should_store set.
  return {std::string(text), false, true};
}

// Judges the shape only and tries no key. Sixteen bytes make 24 Base64 characters, so the shortest
// match is 26 characters long.
bool looks_sealed(std::string_view text) {
  if (text.substr(0, 2) != "00") return false;
  auto bytes = base64_decode(text.substr(2));
  return bytes && bytes->size() >= kTagBytes;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length includes the terminating NUL that libsodium writes: 3 bytes need 5 characters here
  // and leave 4 after pop_back.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  ensure_sodium();
  // Four characters yield at most three bytes, so 24 characters reserve 19 bytes, cut to the
  // decoded length below.
  std::vector<std::uint8_t> out((text.size() + 3) / 4 * 3 + 1);  // never a null buffer
  std::size_t len = 0;
  // The first nullptr means no characters are ignored; the last, with no end pointer to report to,
  // makes trailing unparsed characters an error.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace trov_common::config
