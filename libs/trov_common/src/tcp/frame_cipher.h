#pragma once

// Per-connection frame encryption: each frame is a libsodium secret box (16-byte Poly1305
// authenticator, then the XSalsa20 ciphertext) whose nonce is the frame's number in its
// direction, little-endian in the first 8 of 24 bytes; the first frame each way is number 1.
// Key-exchange version 0 uses one key both ways (SingleKey), version 1 one key per direction
// (DirectionalKeys). Within one direction a number is never reused: counters only grow and
// restart only with a newly installed key. Used by one link's task at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/tcp/session_key.h"

namespace trov_common::tcp {

inline constexpr std::size_t kSealOverhead = 16;
inline constexpr std::string_view kDecryptionError = "decryption error";

enum class CipherMode { SingleKey, DirectionalKeys };

class FrameCipher {
 public:
  // Version 0: `key` seals and opens; both counters 0.
  static FrameCipher single_key(SessionKey key) noexcept;
  // Version 1: separate keys for sending and receiving; both counters 0.
  static FrameCipher directional_keys(SessionKey send_key, SessionKey recv_key) noexcept;

  FrameCipher(FrameCipher&&) noexcept = default;
  FrameCipher& operator=(FrameCipher&&) noexcept = default;

  // The next frame number's box of `plaintext`: exactly plaintext.size() + 16 bytes.
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext);

  // Opens a received frame in its own storage and returns the plaintext length (the plaintext
  // is the front of `frame`). Frames under 2 bytes pass unopened and take no number; others
  // take the next number whether or not they open, and a frame that does not open fails with
  // "decryption error" and is left as it was.
  Result<std::size_t> open(std::span<std::uint8_t> frame);
  // The same on an owned frame, shrunk to its plaintext.
  Status open(std::vector<std::uint8_t>& frame);

  CipherMode mode() const noexcept { return mode_; }
  std::uint64_t send_seq() const noexcept { return send_seq_; }
  std::uint64_t recv_seq() const noexcept { return recv_seq_; }
  const SessionKey& send_key() const noexcept { return send_key_; }
  // The key that opens frames: recv_key in DirectionalKeys mode, else send_key.
  const SessionKey& opening_key() const noexcept { return recv_key_ ? *recv_key_ : send_key_; }
  const std::optional<SessionKey>& recv_key() const noexcept { return recv_key_; }

 private:
  FrameCipher(SessionKey send_key, std::optional<SessionKey> recv_key, CipherMode mode) noexcept;

  SessionKey send_key_;
  std::uint64_t send_seq_ = 0;
  std::uint64_t recv_seq_ = 0;
  CipherMode mode_;
  std::optional<SessionKey> recv_key_;
};

}  // namespace trov_common::tcp
