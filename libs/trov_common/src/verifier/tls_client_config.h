#pragma once

// The built-in TLS client's configuration: OpenSSL set up by this program alone (TLS 1.2 and
// 1.3, ECDHE key exchange, AEAD suites only), verifying servers against the built-in anchors
// followed by the platform roots, or accepting every certificate through NoVerifier. Each
// configuration is an SSL_CTX step plus a per-connection step, so other clients (libcurl's
// SSL-context callback) apply exactly the same settings. Logs under "trov_common::verifier".
// Any thread may call these; a finished configuration is immutable and may be shared.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::verifier {

inline constexpr char kLogTarget[] = "trov_common::verifier";

// The verifier that accepts every server certificate. OpenSSL still checks the handshake
// signatures against the key the server presented.
struct NoVerifier {
  // TLS code points offered, in this order (security level 0 lets the SHA-1 ones through).
  static constexpr std::array<std::uint16_t, 13> kSignatureSchemes = {
      0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601,
      0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
  static constexpr std::string_view kDebug = "NoVerifier";

  // Installs it on `ctx`: no certificate check, the schemes above, security level 0.
  static Status install(SSL_CTX* ctx);
};

// Applies the built-in client's settings to `ctx`. Verifying: the trust store of the
// built-in anchors and platform roots, with a warning when the platform roots could not all
// be read ("native root CA certificate loading errors: [...]").
Status apply_builtin_tls(SSL_CTX* ctx, bool accept_invalid);

// A configuration of either back end, ready for any number of connections.
struct TlsClientConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  bool verify = true;  // whether certificates and host names are checked
};

// A new built-in client configuration, built afresh on every call.
Result<TlsClientConfig> tls_client_config(bool accept_invalid);

// Per connection: SNI for a DNS name, and when verifying, the host name or IP address check.
Status prepare_tls_connection(SSL* ssl, std::string_view server_name, bool verify);

// OpenSSL's reason for a failed handshake, with the certificate verify result when that
// was the cause: "certificate verify failed (self-signed certificate)".
std::string handshake_error_text(unsigned long openssl_error, long verify_result);

}  // namespace trov_common::verifier
