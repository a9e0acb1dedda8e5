#include "libs/trov_common/src/verifier/builtin_anchors.h"

#include <openssl/x509.h>

namespace trov_common::verifier {

std::size_t add_builtin_anchors(X509_STORE* store) {
  std::size_t added = 0;
  for (std::size_t i = 0; i < kBuiltinAnchorCount; ++i) {
    const unsigned char* p = kBuiltinAnchors[i].der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(kBuiltinAnchors[i].size));
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  return added;
}

}  // namespace trov_common::verifier
