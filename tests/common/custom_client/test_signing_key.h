#pragma once

// The test-only key pair for custom-client files: builds with TROV_TEST_SIGNING_KEYS verify
// with its public half, so tests and fuzz targets can sign files of their own. Never the
// product's key.

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/config/field_seal.h"

namespace corvend_remote::common::testing {

// 64 bytes: the 32-byte seed, then the public key.
inline constexpr char kTestSigningSecretKey[] =
    "9SnR/M+yNA+XF0/YdAfTTybc9cFXA2ZoNBmKFy4yQvpdmAWQZPdOm9gUJ6qU9SVOD3rMCJaBoEgbuKV6RDDguQ==";
inline constexpr char kTestSigningPublicKey[] = "XZgFkGT3TpvYFCeqlPUlTg96zAiWgaBIG7ilekQw4Lk=";

// Signature followed by `message`, signed with the test secret key.
inline std::vector<std::uint8_t> sign_with_test_key(std::string_view message) {
  auto secret = trov_common::config::base64_decode(kTestSigningSecretKey);
  std::vector<std::uint8_t> signed_message(message.size() + crypto_sign_BYTES);
  unsigned long long length = 0;
  crypto_sign(signed_message.data(), &length,
              reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              secret->data());
  signed_message.resize(static_cast<std::size_t>(length));
  return signed_message;
}

// The text of a custom-client file holding `message`, signed with the test secret key.
inline std::string signed_custom_client_text(std::string_view message) {
  return trov_common::config::base64_encode(sign_with_test_key(message));
}

}  // namespace corvend_remote::common::testing
