/*
 * Turns one agreed session key into two frame keys by running the same keyed hash twice with only
 * the direction byte changed. derive_directional_keys makes both keys, wipes the session key and
 * hands the pair to FrameCipher, swapped for the responder. Both ends must supply identical
 * transcripts: a difference raises no error here but yields different keys, so frames later fail
 * to open.
 */
#include "libs/trov_common/src/tcp/key_derivation.h"

#include <sodium.h>

#include "libs/trov_common/src/tcp/key_derivation_label.h"

namespace trov_common::tcp {
namespace {

// Fixes the byte order so both ends hash the same bytes on any machine: 1 becomes 1, 0, 0, 0.
std::array<std::uint8_t, 4> little_endian(std::uint32_t value) noexcept {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace

std::span<const std::uint8_t, 8> key_derivation_label() noexcept { return kKeyDerivationLabel; }

Result<SessionKey> derive_direction_key(const SessionKey& session_key, Direction direction,
                                        const KeyExchangeTranscript& transcript) {
  // The hash calls below read exactly kKeySize bytes from each vector, so a shorter one would be
  // read past its end.
  if (transcript.initiator_public_key.size() != kKeySize ||
      transcript.responder_public_key.size() != kKeySize) {
    return fail(std::string(kWrongKeyLength));
  }
  crypto_generichash_state state;
  std::array<std::uint8_t, kKeySize> digest{};
  const std::uint8_t direction_byte = static_cast<std::uint8_t>(direction);
  const auto kex = little_endian(transcript.server_kex_value);
  const auto version = little_endian(transcript.version);
  // The order of the updates is part of the result and must match the peer's. Every field has a
  // fixed length (8 + 1 + 4 + 4 + 32 + 32 = 81 bytes), so no separators are needed.
  const bool ok =
      crypto_generichash_init(&state, session_key.data(), kKeySize, kKeySize) == 0 &&
      crypto_generichash_update(&state, kKeyDerivationLabel.data(), kKeyDerivationLabel.size()) ==
          0 &&
      crypto_generichash_update(&state, &direction_byte, 1) == 0 &&
      crypto_generichash_update(&state, kex.data(), kex.size()) == 0 &&
      crypto_generichash_update(&state, version.data(), version.size()) == 0 &&
      crypto_generichash_update(&state, transcript.initiator_public_key.data(), kKeySize) == 0 &&
      crypto_generichash_update(&state, transcript.responder_public_key.data(), kKeySize) == 0 &&
      crypto_generichash_final(&state, digest.data(), digest.size()) == 0;
  // The hash state holds key material too.
  sodium_memzero(&state, sizeof state);
  if (!ok) {
    sodium_memzero(digest.data(), digest.size());
    return fail(std::string(kKeyDerivationFailed));
  }
  // SessionKey copies the digest, so the local copy needs its own wipe.
  SessionKey key(digest);
  sodium_memzero(digest.data(), digest.size());
  return key;
}

Result<FrameCipher> derive_directional_keys(SessionKey&& session_key, bool initiator,
                                            const KeyExchangeTranscript& transcript) {
  Result<SessionKey> k1 =
      derive_direction_key(session_key, Direction::InitiatorToResponder, transcript);
  if (!k1) {
    session_key.wipe();
    return tl::unexpected(std::move(k1.error()));
  }
  // k1 is wiped by its own destructor when this path returns.
  Result<SessionKey> k2 =
      derive_direction_key(session_key, Direction::ResponderToInitiator, transcript);
  // Wiped only now because both derivations read it, and before the check so that a failure is
  // covered too.
  session_key.wipe();
  if (!k2) return tl::unexpected(std::move(k2.error()));
  if (initiator) return FrameCipher::directional_keys(std::move(*k1), std::move(*k2));
  return FrameCipher::directional_keys(std::move(*k2), std::move(*k1));
}

}  // namespace trov_common::tcp
