#include "tests/peers/rendezvous_peer/kex_server.h"

#include <sodium.h>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/tcp/key_derivation.h"
#include "tests/peers/rendezvous_peer/rendezvous_peer.h"

namespace trov_test {

const std::vector<std::uint8_t>& kex_server_seed() {
  static const std::vector<std::uint8_t> seed(crypto_sign_SEEDBYTES, 0x5a);
  return seed;
}

std::string kex_server_public_key_base64() {
  // libsodium writes both halves, so the secret key needs a buffer too, though it is dropped here.
  std::vector<std::uint8_t> pk(crypto_sign_PUBLICKEYBYTES);
  std::vector<std::uint8_t> sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk.data(), sk.data(), kex_server_seed().data());
  return trov_common::config::base64_encode(pk);
}

std::string kdf_label_hex() {
  const auto label = trov_common::tcp::key_derivation_label();
  return to_hex(std::vector<std::uint8_t>(label.begin(), label.end()));
}

std::vector<std::string> kex_server_args() {
  return {"--sign-seed", to_hex(kex_server_seed()), "--kdf-label", kdf_label_hex()};
}

}  // namespace trov_test
