#pragma once

// The client's half of the key agreement without any I/O: checking the server's signed key
// offer (the first frame of a fresh rendezvous connection) and sealing a fresh session key
// to it. Pure functions apart from the random source; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/tcp/frame_reader.h"
#include "libs/trov_common/src/tcp/session_key.h"

namespace corvend_remote::common {

inline constexpr std::string_view kInvalidServerKey =
    "Handshake failed: invalid public key from rendezvous server";
inline constexpr std::string_view kInvalidKeyExchangeMessage =
    "Handshake failed: invalid key exchange message";
inline constexpr std::string_view kSignatureMismatch = "Signature mismatch in key exchange";
inline constexpr std::string_view kWrongTheirPublicLength =
    "Wrong their public length in key exchange";
inline constexpr std::string_view kMissingSignedParams =
    "Missing or invalid signed key exchange parameters";
inline constexpr std::string_view kSignedParamsMismatch =
    "Key exchange version or public key does not match its signature";
inline constexpr std::string_view kVersionBelowMinimum =
    "the rendezvous server lacks direction-separated signaling";

using PublicKey = std::array<std::uint8_t, 32>;

// The server's long-term key from its strict Base64 text; none unless exactly 32 bytes.
std::optional<PublicKey> decode_server_key(std::string_view text);

struct SignedKeyParamsValue {
  std::vector<std::uint8_t> key;
  std::uint32_t version = 0;
};

// The label, then the packet codec's SignedKeyParams; none for anything else.
std::optional<SignedKeyParamsValue> parse_signed_key_params(
    std::optional<std::span<const std::uint8_t>> opened);

// A verified offer: what the reply and the key installation need.
struct AcceptedOffer {
  PublicKey server_box_key{};
  std::uint32_t server_kex_value = 0;  // field 2 as received
  std::uint32_t version = 0;           // the settled version, 0 or 1
};

// The first frame's outcome checked against the server key: none when the server did not
// open with a key offer (the connection stays plain), the accepted offer, or the refusal.
trov_common::Result<std::optional<AcceptedOffer>> check_key_offer(
    const trov_common::tcp::NextFrame& first, const PublicKey& server_key,
    std::uint32_t min_version);

struct SessionKeyOffer {
  PublicKey client_box_key{};
  std::array<std::uint8_t, 48> sealed_key{};
  trov_common::tcp::SessionKey session_key;
};

// A fresh box key pair and session key, the session key boxed to `server_box_key` with a
// zero nonce; the secret half is wiped before returning. Fails only when the box refuses the
// server's key.
trov_common::Result<SessionKeyOffer> make_session_key_offer(const PublicKey& server_box_key);

}  // namespace corvend_remote::common
