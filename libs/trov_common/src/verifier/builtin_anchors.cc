/*
 * Fills a certificate store with the compiled-in DER roots, then with those of an optional PEM
 * file whose path is process-wide state. Setting that path also raises a counter, which the holder
 * of a finished store can compare to see that it is out of date.
 */
#include "libs/trov_common/src/verifier/builtin_anchors.h"

#include <atomic>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace trov_common::verifier {
namespace {

std::mutex& extra_lock() {
  static std::mutex lock;
  return lock;
}
std::string& extra_path() {
  static std::string path;
  return path;
}
std::atomic<std::uint64_t>& generation() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

std::size_t add_extra_anchors(X509_STORE* store) {
  std::string path;
  {
    std::lock_guard guard(extra_lock());
    path = extra_path();
  }
  if (path.empty()) return 0;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return 0;
  std::size_t added = 0;
  // Null means the end of the file or a block that does not parse; certificates before it stay
  // added, and the error it leaves queued is cleared below.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

}  // namespace

std::size_t add_builtin_anchors(X509_STORE* store) {
  std::size_t added = 0;
  for (std::size_t i = 0; i < kBuiltinAnchorCount; ++i) {
    const unsigned char* p = kBuiltinAnchors[i].der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(kBuiltinAnchors[i].size));
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  return added + add_extra_anchors(store);
}

void SetExtraBuiltinAnchorsForTesting(std::string pem_path) {
  std::lock_guard guard(extra_lock());
  extra_path() = std::move(pem_path);
  // Raised after the path is set and under the lock, so whoever sees the new number also reads the
  // new path.
  ++generation();
}

std::uint64_t builtin_anchors_generation() { return generation().load(); }

}  // namespace trov_common::verifier
