// Stands in for the Security framework's TLS client: OpenSSL with the distribution's defaults.
#include "libs/trov_common/src/verifier/native_tls.h"

#include <openssl/err.h>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/verifier/system_roots.h"

namespace trov_common::verifier {

Status apply_native_tls(SSL_CTX* ctx, bool accept_invalid) {
  if (accept_invalid) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  const auto trust = system_store();
  if (!trust->errors.empty()) {
    LOG_WARN(kLogTarget, "native root CA certificate loading errors: {}",
             error_list_debug(trust->errors));
  }
  if (trust->store == nullptr) return fail("Failed to build the certificate store");
  SSL_CTX_set1_cert_store(ctx, trust->store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<TlsClientConfig> native_tls_connector(bool accept_invalid) {
  // Versions, suites and security level stay as the distribution's OpenSSL sets them.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    return fail(handshake_error_text(err, X509_V_OK));
  }
  auto context = std::make_shared<boost::asio::ssl::context>(ctx);
  if (auto applied = apply_native_tls(ctx, accept_invalid); !applied) {
    return tl::unexpected(applied.error());
  }
  return TlsClientConfig{std::move(context), !accept_invalid};
}

}  // namespace trov_common::verifier
