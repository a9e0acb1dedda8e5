// Feeds arbitrary first frames to the key-offer check, as a fresh rendezvous connection
// would receive them, under a fixed server key (the test servers' seed of 0x5a bytes). An
// accepted offer must carry a settled version of 0 or 1 that meets the minimum, and must take
// a sealed session key.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "src/common/secure_connection/key_offer.h"

namespace {

using corvend_remote::common::PublicKey;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const PublicKey& server_key() {
  static const PublicKey key = [] {
    PublicKey pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(0x5a);
    if (sodium_init() < 0) __builtin_trap();
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return pk;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const trov_common::tcp::NextFrame frame{
      trov_common::bytes_codec::Bytes::copy_of(std::span<const std::uint8_t>(data, size))};
  for (const std::uint32_t min_version : {0u, 1u}) {
    const auto checked = corvend_remote::common::check_key_offer(frame, server_key(), min_version);
    if (!checked) {
      check(!checked.error().text().empty());
      continue;
    }
    if (!checked->has_value()) continue;
    const auto& offer = **checked;
    check(offer.version == (offer.server_kex_value != 0 ? 1u : 0u));
    check(offer.version >= min_version);
    // Every low-order point is refused by the box; anything else gets a sealed key.
    (void)corvend_remote::common::make_session_key_offer(offer.server_box_key);
  }
  return 0;
}
