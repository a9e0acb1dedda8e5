#pragma once

// The long-term key the rendezvous stand-in signs its key offers with in tests, and the options
// that make it speak our key agreement (its seed and the frame-key label of this build).

#include <cstdint>
#include <string>
#include <vector>

namespace trov_test {

// The Ed25519 seed given to the stand-in by "--sign-seed".
const std::vector<std::uint8_t>& kex_server_seed();
// Standard Base64 of the seed's public key: the value of the "key" option that trusts it.
std::string kex_server_public_key_base64();
// Lower-case hex of this build's frame-key derivation label, for "--kdf-label".
std::string kdf_label_hex();
// {"--sign-seed", <seed hex>, "--kdf-label", <label hex>}.
std::vector<std::string> kex_server_args();

}  // namespace trov_test
