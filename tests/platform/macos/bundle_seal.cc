/*
 * Builds the manifest text for a bundle with the same function the tests exercise, signs exactly
 * those bytes with a key pair derived from a hex seed, and leaves the text and the raw signature
 * in the seal folder.
 */
#include "tests/platform/macos/bundle_seal.h"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include "src/platform/macos/bundle_signature.h"

namespace corvend_remote::platform::macos::testing {

// Stops at the last full pair of digits and leaves the rest zero: "4b48" gives 0x4b, 0x48 and
// thirty zero bytes.
std::array<unsigned char, 32> key_from_hex(const std::string& hex) {
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size() && 2 * i + 1 < hex.size(); ++i) {
    key[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return key;
}

std::string seal_bundle(const std::string& bundle, const std::string& seed_hex) {
  if (sodium_init() < 0) return "sodium_init failed";
  auto manifest = build_seal_manifest(bundle);
  if (!manifest) return manifest.error().message;
  const auto seed = key_from_hex(seed_hex);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest->data()),
                       manifest->size(), sk);
  sodium_memzero(sk, sizeof sk);
  // An existing seal folder is reused and both files are overwritten, so a bundle can be sealed
  // again with another key.
  const std::string dir = bundle + "/" + kSealDir;
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(bundle + "/" + kSealManifest, std::ios::binary) << *manifest;
  std::ofstream(bundle + "/" + kSealSignature, std::ios::binary)
      .write(reinterpret_cast<const char*>(sig), sizeof sig);
  return {};
}

}  // namespace corvend_remote::platform::macos::testing
