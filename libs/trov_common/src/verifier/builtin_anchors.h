#pragma once

// The built-in trust anchors: the public web PKI roots, generated at build time from the
// Mozilla set that ca-certificates ships (roots already expired then are left out). Held as
// whole certificates, so a root that expires later stops anchoring then.

#include <cstddef>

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

}  // namespace trov_common::verifier
