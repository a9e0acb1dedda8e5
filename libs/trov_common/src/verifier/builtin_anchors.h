#pragma once

// The built-in trust anchors: the public web PKI roots, generated at build time from the
// Mozilla set that ca-certificates ships (roots already expired then are left out). Held as
// whole certificates, so a root that expires later stops anchoring then.

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/x509_vfy.h>

namespace trov_common::verifier {

struct AnchorData {
  const unsigned char* der;
  std::size_t size;
};

extern const AnchorData kBuiltinAnchors[];
extern const std::size_t kBuiltinAnchorCount;

// Appends every built-in anchor to `store`; returns how many were added.
std::size_t add_builtin_anchors(X509_STORE* store);

// Adds the certificates of a PEM file to the built-in anchors (tests of a CA that only the
// built-in client trusts); an empty path removes them again.
void SetExtraBuiltinAnchorsForTesting(std::string pem_path);
// Changes whenever the extra anchors change, so kept trust stores are rebuilt.
std::uint64_t builtin_anchors_generation();

}  // namespace trov_common::verifier
