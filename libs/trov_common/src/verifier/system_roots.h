#pragma once

// The operating system's trusted roots, read from the system certificate bundle (roots an
// administrator adds arrive there through update-ca-certificates). The bundle's location is
// one process-wide setting shared by both TLS back ends. Reading returns the certificates it
// could decode and a list of errors. Parsed stores are kept while the bundle file's identity
// (device, inode, size, modification time) stays the same, so each configuration gets the
// roots a fresh read would give without parsing the bundle again. Any thread may call these.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

namespace trov_common::verifier {

inline constexpr char kSystemTrustStore[] = "/etc/ssl/certs/ca-certificates.crt";

// Points every later read at `path`; an empty path restores the system bundle.
void SetSystemTrustStoreForTesting(std::string path);
std::string system_trust_store_path();

struct SystemRoots {
  std::vector<std::vector<std::uint8_t>> certificates;  // DER, in bundle order
  std::vector<std::string> errors;                      // each in its debug form
};

// Reads and decodes the bundle afresh.
SystemRoots load_system_roots();

// "[e1, e2]": the debug form of an error list.
std::string error_list_debug(const std::vector<std::string>& errors);

// A verification store for one kind of configuration and the loader's errors behind it.
struct TrustSnapshot {
  X509_STORE* store = nullptr;  // owned; shared by reference with every SSL_CTX using it
  std::vector<std::string> errors;
  std::size_t system_roots = 0;  // platform roots that parsed and were added

  TrustSnapshot() = default;
  TrustSnapshot(const TrustSnapshot&) = delete;
  TrustSnapshot& operator=(const TrustSnapshot&) = delete;
  ~TrustSnapshot();
};

// The built-in anchors followed by the platform roots (the built-in client's store).
std::shared_ptr<const TrustSnapshot> builtin_and_system_store();
// The platform roots alone (the platform TLS stack's store).
std::shared_ptr<const TrustSnapshot> system_store();

}  // namespace trov_common::verifier
