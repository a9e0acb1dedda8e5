#pragma once

// Seals test bundles the way release engineering does, with the test key or another one.

#include <array>
#include <string>

namespace corvend_remote::platform::macos::testing {

// The private half of the test signing key (its public half is the test-key build setting).
inline constexpr char kTestSigningSeed[] =
    "4b48baa8ffeb204df6f8beb3aba9e666c55f2d966c536733f3090e31494e53db";
inline constexpr char kTestSigningPublicKey[] =
    "5276cc02bb441f89bdb11d592652f4518279adaa01e5ba4a5d636d13f95ee88b";

std::array<unsigned char, 32> key_from_hex(const std::string& hex);

// Writes Contents/_CodeSeal/manifest and /signature for the tree at `bundle`, signed with the
// Ed25519 key made from `seed_hex`. Returns an empty text or what went wrong.
std::string seal_bundle(const std::string& bundle, const std::string& seed_hex = kTestSigningSeed);

}  // namespace corvend_remote::platform::macos::testing
