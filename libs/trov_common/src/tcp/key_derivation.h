#pragma once

// Per-direction frame keys for key-exchange version 1: a keyed BLAKE2b (32-byte output,
// keyed with the session key) over the label, the direction, the server's announced value,
// the version and both public keys. Direction 1 carries the initiator's frames, 2 the
// responder's. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/tcp/frame_cipher.h"
#include "libs/trov_common/src/tcp/session_key.h"

namespace trov_common::tcp {

inline constexpr std::string_view kWrongKeyLength =
    "key exchange transcript has a public key of the wrong length";
inline constexpr std::string_view kKeyDerivationFailed = "key derivation failed";

// What both ends of the key agreement saw; the input of the derivation.
struct KeyExchangeTranscript {
  std::vector<std::uint8_t> initiator_public_key;  // must be 32 bytes
  std::vector<std::uint8_t> responder_public_key;  // must be 32 bytes
  std::uint32_t server_kex_value = 0;              // as the server announced it
  std::uint32_t version = 0;                       // key-exchange version
};

enum class Direction : std::uint8_t { InitiatorToResponder = 1, ResponderToInitiator = 2 };

// The 8 label bytes this build mixes in (the build setting TROV_KEY_DERIVATION_LABEL).
std::span<const std::uint8_t, 8> key_derivation_label() noexcept;

// One direction's key; fails when a public key is not 32 bytes or the hash fails.
Result<SessionKey> derive_direction_key(const SessionKey& session_key, Direction direction,
                                        const KeyExchangeTranscript& transcript);

// Both keys as a DirectionalKeys cipher for this end (the initiator sends with direction 1).
// `session_key` is wiped on every path.
Result<FrameCipher> derive_directional_keys(SessionKey&& session_key, bool initiator,
                                            const KeyExchangeTranscript& transcript);

}  // namespace trov_common::tcp
