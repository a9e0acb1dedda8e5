/*
 * Keeps the key bytes inline and wipes the source after each move, leaving one live copy.
 */
#include "libs/trov_common/src/tcp/session_key.h"

#include <cstring>

#include <sodium.h>

namespace trov_common::tcp {

SessionKey::SessionKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept {
  std::memcpy(bytes_.data(), bytes.data(), kKeySize);
}

std::optional<SessionKey> SessionKey::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  // first<kKeySize>() is undefined on a shorter span.
  if (bytes.size() != kKeySize) return std::nullopt;
  return SessionKey(bytes.first<kKeySize>());
}

SessionKey::SessionKey(SessionKey&& other) noexcept {
  std::memcpy(bytes_.data(), other.bytes_.data(), kKeySize);
  other.wipe();
}

SessionKey& SessionKey::operator=(SessionKey&& other) noexcept {
  // Without this test a self-move would wipe the key before copying it.
  if (this != &other) {
    wipe();
    std::memcpy(bytes_.data(), other.bytes_.data(), kKeySize);
    other.wipe();
  }
  return *this;
}

SessionKey::~SessionKey() { wipe(); }

// Unlike a plain memset, sodium_memzero is not optimised away in the destructor.
void SessionKey::wipe() noexcept { sodium_memzero(bytes_.data(), kKeySize); }

}  // namespace trov_common::tcp
