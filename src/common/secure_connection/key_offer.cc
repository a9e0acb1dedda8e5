/*
 * Decides whether a server's first frame is an acceptable key offer and, if so, produces the
 * client's answer to it. check_key_offer opens the signed box key with the long-term key, has the
 * signed parameters confirm key and version where they are required, and settles the version. Its
 * AcceptedOffer supplies the box key for make_session_key_offer, which seals a new session key to
 * it. Three outcomes must be kept apart: no offer at all is an empty success, a bad offer is an
 * error with a fixed message, and a good one carries a value.
 */
#include "src/common/secure_connection/key_offer.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"
#include "src/common/signing_labels/signing_labels.h"

namespace corvend_remote::common {
namespace {

using trov_common::Error;
using trov_common::Result;
using trov_common::rendezvous::KeyAgreement;

tl::unexpected<Error> refuse(std::string_view text) {
  return tl::unexpected<Error>(Error(std::string(text)));
}

// Secret bytes that are wiped however the scope is left.
template <std::size_t N>
struct WipedBytes {
  // Copying is disabled below so that no second, unwiped copy of the secret arises from this type.
  std::array<std::uint8_t, N> bytes{};
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The message of an Ed25519 signed message (signature first) under `key`; none when it does
// not verify.
std::optional<std::vector<std::uint8_t>> open_signed(std::span<const std::uint8_t> signed_message,
                                                     const PublicKey& key) {
  // Without this check the subtraction on the next line would wrap around for input shorter than a
  // signature.
  if (signed_message.size() < crypto_sign_BYTES) return std::nullopt;
  std::vector<std::uint8_t> message(signed_message.size() - crypto_sign_BYTES);
  unsigned long long length = 0;
  if (crypto_sign_open(message.data(), &length, signed_message.data(), signed_message.size(),
                       key.data()) != 0) {
    return std::nullopt;
  }
  message.resize(static_cast<std::size_t>(length));
  return message;
}

}  // namespace

std::optional<PublicKey> decode_server_key(std::string_view text) {
  const std::optional<std::vector<std::uint8_t>> bytes = trov_common::config::base64_decode(text);
  // The exact length matters because the copy below writes into a fixed 32-byte array.
  if (!bytes || bytes->size() != PublicKey().size()) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<SignedKeyParamsValue> parse_signed_key_params(
    std::optional<std::span<const std::uint8_t>> opened) {
  // The label length is checked here because the comparison below reads that many bytes from the
  // input without a bound of its own.
  if (!opened || opened->size() <= 10 || opened->size() < kSignedKeyParamsLabel.size()) {
    return std::nullopt;
  }
  if (!std::equal(kSignedKeyParamsLabel.begin(), kSignedKeyParamsLabel.end(), opened->begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return std::nullopt;
  }
  const auto rest = trov_common::bytes_codec::Bytes::copy_of(
      opened->subspan(kSignedKeyParamsLabel.size()));
  auto decoded = trov_common::rendezvous::decode_signed_key_params(rest);
  if (!decoded) return std::nullopt;
  return SignedKeyParamsValue{decoded->key.to_vector(), decoded->version};
}

Result<std::optional<AcceptedOffer>> check_key_offer(const trov_common::tcp::NextFrame& first,
                                                     const PublicKey& server_key,
                                                     std::uint32_t min_version) {
  // Anything but a key offer leaves the connection plain; the packet is not used.
  if (!first || !*first) return std::optional<AcceptedOffer>();
  // Undecodable bytes are treated like any other packet that is not an offer: an empty success,
  // not a refusal.
  auto packet = trov_common::rendezvous::decode_rendezvous_packet(**first);
  if (!packet) return std::optional<AcceptedOffer>();
  const KeyAgreement* offer = packet->get_if<KeyAgreement>();
  if (offer == nullptr) return std::optional<AcceptedOffer>();

  // Exactly one entry is expected: a 64-byte signature followed by the 32-byte box key, 96 bytes
  // in all.
  if (offer->keys.size() != 1) return refuse(kInvalidKeyExchangeMessage);
  const std::optional<std::vector<std::uint8_t>> box_key =
      open_signed(offer->keys[0].span(), server_key);
  if (!box_key) return refuse(kSignatureMismatch);
  if (box_key->size() != PublicKey().size()) return refuse(kWrongTheirPublicLength);

  AcceptedOffer accepted;
  std::copy(box_key->begin(), box_key->end(), accepted.server_box_key.begin());
  accepted.server_kex_value = offer->version;

  // The top bit lets a server demand the signed parameters even where an attacker strips
  // them; Curve25519 ignores that bit, so it costs the key nothing.
  const bool required = (accepted.server_box_key.back() & 0x80) != 0 || !offer->signed_params.empty();
  if (required) {
    const std::optional<std::vector<std::uint8_t>> opened =
        open_signed(offer->signed_params.span(), server_key);
    std::optional<SignedKeyParamsValue> params;
    if (opened) params = parse_signed_key_params(std::span<const std::uint8_t>(*opened));
    if (!params) return refuse(kMissingSignedParams);
    // The version field lies outside the signed box key, so this comparison is what ties it to a
    // signature. The keys are compared as received, top bit included.
    if (params->key.size() != accepted.server_box_key.size() ||
        !std::equal(params->key.begin(), params->key.end(), accepted.server_box_key.begin()) ||
        params->version != offer->version) {
      return refuse(kSignedParamsMismatch);
    }
  }

  // Any nonzero offered version settles to 1, so an offer of 3 gives 1. A min_version of 1 refuses
  // only version 0, and a higher one refuses every offer.
  accepted.version = offer->version != 0 ? 1 : 0;
  if (min_version > accepted.version) return refuse(kVersionBelowMinimum);
  return std::optional<AcceptedOffer>(accepted);
}

Result<SessionKeyOffer> make_session_key_offer(const PublicKey& server_box_key) {
  // sodium_init returns 1 when the library was already initialised, so only negative values are
  // failures.
  if (sodium_init() < 0) return refuse("libsodium could not be initialised");
  WipedBytes<crypto_box_SECRETKEYBYTES> client_secret;
  PublicKey client_public;
  crypto_box_keypair(client_public.data(), client_secret.bytes.data());
  WipedBytes<trov_common::tcp::kKeySize> session;
  randombytes_buf(session.bytes.data(), session.bytes.size());

  // A constant nonce is acceptable only because the client key pair is new on every call. Keeping
  // the pair across calls would repeat the nonce under the same shared key.
  static constexpr std::array<std::uint8_t, crypto_box_NONCEBYTES> kZeroNonce{};
  // 32 key bytes plus the 16-byte authentication tag.
  std::array<std::uint8_t, 48> sealed{};
  static_assert(sealed.size() == trov_common::tcp::kKeySize + crypto_box_MACBYTES);
  if (crypto_box_easy(sealed.data(), session.bytes.data(), session.bytes.size(), kZeroNonce.data(),
                      server_box_key.data(), client_secret.bytes.data()) != 0) {
    return refuse("Failed to seal the session key for the rendezvous server");
  }
  // The result is built from the session bytes before the WipedBytes destructors clear them on
  // return.
  return SessionKeyOffer{client_public, sealed,
                         trov_common::tcp::SessionKey(std::span<const std::uint8_t, 32>(session.bytes))};
}

}  // namespace corvend_remote::common
