#pragma once

// A 32-byte secret key (session key or frame key) that never outlives its owner in memory:
// the bytes are wiped with sodium_memzero when the key is dropped, moved from or replaced.
// Move-only. Not thread-safe; owned by one task.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace trov_common::tcp {

inline constexpr std::size_t kKeySize = 32;

class SessionKey {
 public:
  explicit SessionKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept;
  // A key from a run of exactly 32 bytes; none otherwise.
  static std::optional<SessionKey> from_bytes(std::span<const std::uint8_t> bytes) noexcept;

  SessionKey(SessionKey&& other) noexcept;
  SessionKey& operator=(SessionKey&& other) noexcept;
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  ~SessionKey();

  std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  // Overwrites the bytes with zeros; the key stays usable as an all-zero key.
  void wipe() noexcept;

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

}  // namespace trov_common::tcp
