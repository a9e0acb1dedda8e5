/*
 * Turns the system's PEM bundle into OpenSSL stores and reuses them while the bundle is unchanged.
 * A request goes through cached_store, which compares the file's identity and the anchor counter
 * with those kept; on a mismatch load_system_roots reads and decodes the file and build_snapshot
 * fills a new store. Load errors travel inside the snapshot instead of failing the call, so
 * callers must look at both errors and store.
 */
#include "libs/trov_common/src/verifier/system_roots.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "libs/trov_common/src/base/debug_form.h"
#include "libs/trov_common/src/fs/read_file.h"
#include "libs/trov_common/src/verifier/builtin_anchors.h"

namespace trov_common::verifier {
namespace {

// Far above any real bundle (about 220 KiB); a strange file cannot grow memory.
constexpr std::size_t kMaxBundleBytes = 16 * 1024 * 1024;

std::mutex& path_lock() {
  static std::mutex lock;
  return lock;
}
std::string& path_value() {
  static std::string path = kSystemTrustStore;
  return path;
}

// Key of a kept store. The path is part of it, so pointing the setting at another name for the
// same inode also causes a new read.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  std::string path;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev,         st.st_ino,          st.st_size,
                      st.st_mtim.tv_sec, st.st_mtim.tv_nsec, path};
}

std::string io_error_debug(int code, const std::string& path) {
  return fmt::format(
      "Error {{ context: \"failed to read PEM from file\", kind: Io {{ inner: {}, path: {} }} }}",
      os_error_debug(code), debug_quoted(path));
}

std::string openssl_reason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("error {:x}", code);
}

SystemRoots decode_bundle(const std::string& path, const std::string& pem) {
  SystemRoots out;
  // The BIO reads pem in place without copying, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    out.errors.push_back(io_error_debug(ENOMEM, path));
    return out;
  }
  // ERR_peek_last_error below decides between a normal end and a failure, so errors left by
  // earlier calls on this thread must go first.
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // Running out of blocks is the normal end.
      if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) {
        out.errors.push_back(
            fmt::format("Error {{ context: \"failed to parse PEM\", kind: Pem({}), path: {} }}",
                        debug_quoted(openssl_reason(err)), debug_quoted(path)));
      }
      ERR_clear_error();
      break;
    }
    // Blocks with other labels, such as private keys, are passed over without an error; the bytes
    // are copied because OpenSSL's buffers are freed below.
    if (std::string_view(name) == "CERTIFICATE" && length > 0) {
      out.certificates.emplace_back(data, data + length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return out;
}

std::shared_ptr<TrustSnapshot> build_snapshot(const SystemRoots& roots, bool with_builtin) {
  auto snapshot = std::make_shared<TrustSnapshot>();
  snapshot->store = X509_STORE_new();
  snapshot->errors = roots.errors;
  // No store could be allocated: the null pointer is the caller's only sign of it, as errors may
  // be empty.
  if (snapshot->store == nullptr) return snapshot;
  if (with_builtin) add_builtin_anchors(snapshot->store);
  for (const auto& der : roots.certificates) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Certificates that do not parse are skipped without a word.
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(snapshot->store, cert) == 1) ++snapshot->system_roots;
    X509_free(cert);
  }
  ERR_clear_error();
  return snapshot;
}

// Last good store of one kind. The lock is held through a whole rebuild, so threads arriving
// meanwhile wait rather than parse the bundle in parallel.
struct Cache {
  std::mutex lock;
  std::optional<FileIdentity> identity;
  std::uint64_t anchors_generation = 0;
  std::shared_ptr<const TrustSnapshot> snapshot;
};

std::shared_ptr<const TrustSnapshot> cached_store(Cache& cache, bool with_builtin) {
  const std::string path = system_trust_store_path();
  std::lock_guard guard(cache.lock);
  const auto before = identity_of(path);
  // Taken before the build: if the extra anchors change during it, the kept number is already old
  // and the next call rebuilds.
  const std::uint64_t generation = builtin_anchors_generation();
  if (before && cache.identity == before && cache.anchors_generation == generation &&
      cache.snapshot) {
    return cache.snapshot;
  }
  const SystemRoots roots = load_system_roots();
  auto snapshot = build_snapshot(roots, with_builtin);
  // Kept only when the file did not change while it was read.
  const auto after = identity_of(path);
  // A read with errors is not kept either, so the next call tries the file again. Dropping the old
  // snapshot does not disturb its holders, who own shared references.
  if (before && after == before && roots.errors.empty()) {
    cache.identity = before;
    cache.anchors_generation = generation;
    cache.snapshot = snapshot;
  } else {
    cache.identity.reset();
    cache.snapshot.reset();
  }
  return snapshot;
}

}  // namespace

TrustSnapshot::~TrustSnapshot() {
  if (store != nullptr) X509_STORE_free(store);
}

void SetSystemTrustStoreForTesting(std::string path) {
  std::lock_guard guard(path_lock());
  path_value() = path.empty() ? std::string(kSystemTrustStore) : std::move(path);
}

std::string system_trust_store_path() {
  std::lock_guard guard(path_lock());
  return path_value();
}

SystemRoots load_system_roots() {
  const std::string path = system_trust_store_path();
  auto text = fs::read_small_file(path, kMaxBundleBytes);
  if (!text) {
    SystemRoots out;
    out.errors.push_back(
        io_error_debug(text.error().os_code != 0 ? text.error().os_code : EIO, path));
    return out;
  }
  return decode_bundle(path, *text);
}

std::string error_list_debug(const std::vector<std::string>& errors) {
  return fmt::format("[{}]", fmt::join(errors, ", "));
}

std::shared_ptr<const TrustSnapshot> builtin_and_system_store() {
  // Kept apart from system_store's cache, because the same bundle gives a different store once the
  // built-in anchors are in it.
  static Cache cache;
  return cached_store(cache, true);
}

std::shared_ptr<const TrustSnapshot> system_store() {
  static Cache cache;
  return cached_store(cache, false);
}

}  // namespace trov_common::verifier
