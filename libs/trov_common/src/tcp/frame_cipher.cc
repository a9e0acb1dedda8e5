/*
 * Encrypts and authenticates frames with a libsodium secret box whose nonce is rebuilt from a
 * counter at each end instead of travelling with the frame. seal and open each advance their own
 * counter, so frames must be opened in the order the peer sealed them, skipping none, or the
 * nonces differ and opening fails. The two factories settle whether one key serves both
 * directions.
 */
#include "libs/trov_common/src/tcp/frame_cipher.h"

#include <array>

#include <sodium.h>

namespace trov_common::tcp {
namespace {

static_assert(crypto_secretbox_MACBYTES == kSealOverhead);
static_assert(crypto_secretbox_KEYBYTES == kKeySize);

using Nonce = std::array<std::uint8_t, crypto_secretbox_NONCEBYTES>;

Nonce nonce_for(std::uint64_t seq) noexcept {
  Nonce nonce{};
  // Number 258 (0x0102) gives the bytes 2 and 1, then zeros.
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

}  // namespace

FrameCipher::FrameCipher(SessionKey send_key, std::optional<SessionKey> recv_key,
                         CipherMode mode) noexcept
    : send_key_(std::move(send_key)), mode_(mode), recv_key_(std::move(recv_key)) {
  // Picks the fastest implementations once; the boxes work, only slower, without it.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

FrameCipher FrameCipher::single_key(SessionKey key) noexcept {
  return FrameCipher(std::move(key), std::nullopt, CipherMode::SingleKey);
}

FrameCipher FrameCipher::directional_keys(SessionKey send_key, SessionKey recv_key) noexcept {
  return FrameCipher(std::move(send_key), std::move(recv_key), CipherMode::DirectionalKeys);
}

std::vector<std::uint8_t> FrameCipher::seal(std::span<const std::uint8_t> plaintext) {
  ++send_seq_;
  const Nonce nonce = nonce_for(send_seq_);
  std::vector<std::uint8_t> sealed(plaintext.size() + kSealOverhead);
  crypto_secretbox_easy(sealed.data(), plaintext.data(), plaintext.size(), nonce.data(),
                        send_key_.data());
  return sealed;
}

Result<std::size_t> FrameCipher::open(std::span<std::uint8_t> frame) {
  if (frame.size() < 2) return frame.size();
  // Counted before the length check, so a 10-byte frame, too short to hold an authenticator, still
  // uses up a number.
  ++recv_seq_;
  if (frame.size() < kSealOverhead) return fail(std::string(kDecryptionError));
  const Nonce nonce = nonce_for(recv_seq_);
  // libsodium verifies before it writes, and moves the ciphertext itself when the plaintext
  // overlaps it, so opening in place leaves a damaged frame untouched.
  if (crypto_secretbox_open_easy(frame.data(), frame.data(), frame.size(), nonce.data(),
                                 opening_key().data()) != 0) {
    return fail(std::string(kDecryptionError));
  }
  return frame.size() - kSealOverhead;
}

Status FrameCipher::open(std::vector<std::uint8_t>& frame) {
  // The explicit span selects the in-place overload; passing the vector itself would call this
  // function again without end.
  Result<std::size_t> opened = open(std::span<std::uint8_t>(frame));
  if (!opened) return tl::unexpected(std::move(opened.error()));
  frame.resize(*opened);
  return {};
}

}  // namespace trov_common::tcp
