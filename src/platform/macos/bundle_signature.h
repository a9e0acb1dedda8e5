#pragma once

// The code-signature check of a staged application bundle: nothing in a downloaded bundle may
// be read or run as root before it passes. Blocks the calling thread (it reads the whole tree).

#include <array>
#include <string>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::platform::macos {

using SigningPublicKey = std::array<unsigned char, 32>;

// The key releases are signed with (a build setting; the test key in test-key builds).
const SigningPublicKey& update_signing_public_key();

// Succeeds only when `bundle` carries a valid signature by `key` over exactly its present
// content. The error text says what failed.
trov_common::Status verify_bundle_signature(
    const std::string& bundle, const SigningPublicKey& key = update_signing_public_key());

// The seal's relative folder inside a bundle and its two files (Linux seals).
inline constexpr char kSealDir[] = "Contents/_CodeSeal";
inline constexpr char kSealManifest[] = "Contents/_CodeSeal/manifest";
inline constexpr char kSealSignature[] = "Contents/_CodeSeal/signature";

// The manifest the seal signs, rebuilt from the tree under `bundle` (links not followed, the
// seal folder left out): one line per entry in byte order of relative path.
trov_common::Result<std::string> build_seal_manifest(const std::string& bundle);

}  // namespace corvend_remote::platform::macos
