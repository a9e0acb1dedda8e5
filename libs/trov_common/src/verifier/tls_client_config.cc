/*
 * Builds client SSL_CTX objects and readies single connections. tls_client_config creates the
 * context and apply_builtin_tls sets versions, suites and groups, then either hands over to
 * NoVerifier or attaches the shared trust store; prepare_tls_connection adds the server name to an
 * SSL before its handshake. The verify flag in the returned configuration has to reach that last
 * step, since the context alone checks the chain but not the name.
 */
#include "libs/trov_common/src/verifier/tls_client_config.h"

#include <arpa/inet.h>

#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/verifier/system_roots.h"

namespace trov_common::verifier {
namespace {

// Spells kSignatureSchemes in OpenSSL's names and in the same order (0x0201 is RSA+SHA1, 0x0808 is
// ed448); the two must change together.
constexpr char kNoVerifierSigalgs[] =
    "RSA+SHA1:ECDSA+SHA1:RSA+SHA256:ECDSA+SHA256:RSA+SHA384:ECDSA+SHA384:RSA+SHA512:"
    "ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";
// In order of preference; unlike the list above it has no SHA-1, no ECDSA with SHA-512 and no
// ed448.
constexpr char kVerifyingSigalgs[] =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256";
// TLS 1.2: ECDHE with AEAD only. TLS 1.3 suites are all AEAD.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:P-256:P-384";

// Reports the oldest queued error and empties the queue, so the rest cannot be taken for the cause
// of a later failure on this thread.
Error openssl_failure(std::string_view what) {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
  return Error(fmt::format("{}: {}", what, reason != nullptr ? reason : "unknown error"));
}

int accept_every_certificate(X509_STORE_CTX* /*ctx*/, void* /*arg*/) { return 1; }

// True only for bare IPv4 or IPv6 text; with brackets or a port it counts as a host name. The
// buffer has IPv6 size, which also holds IPv4.
bool is_ip_literal(std::string_view name) {
  const std::string copy(name);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, copy.c_str(), buf) == 1 || inet_pton(AF_INET6, copy.c_str(), buf) == 1;
}

}  // namespace

Status NoVerifier::install(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // SSL_VERIFY_NONE alone would still run the chain check and ignore its outcome; the callback
  // replaces the check itself.
  SSL_CTX_set_cert_verify_callback(ctx, accept_every_certificate, nullptr);
  SSL_CTX_set_security_level(ctx, 0);
  if (SSL_CTX_set1_sigalgs_list(ctx, kNoVerifierSigalgs) != 1) {
    return tl::unexpected(openssl_failure("Failed to set the signature schemes"));
  }
  return {};
}

Status apply_builtin_tls(SSL_CTX* ctx, bool accept_invalid) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return tl::unexpected(openssl_failure("Failed to set the TLS versions"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // OpenSSL configures TLS 1.3 suites apart from the older ciphers, so both calls are needed.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
    return tl::unexpected(openssl_failure("Failed to set the cipher suites"));
  }
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return tl::unexpected(openssl_failure("Failed to set the key exchange groups"));
  }
  if (accept_invalid) return NoVerifier::install(ctx);

  // Level 2 demands at least 112 bits of security, so RSA keys below 2048 bits are refused.
  SSL_CTX_set_security_level(ctx, 2);
  if (SSL_CTX_set1_sigalgs_list(ctx, kVerifyingSigalgs) != 1) {
    return tl::unexpected(openssl_failure("Failed to set the signature schemes"));
  }
  const auto trust = builtin_and_system_store();
  if (!trust->errors.empty()) {
    LOG_WARN(kLogTarget, "native root CA certificate loading errors: {}",
             error_list_debug(trust->errors));
  }
  if (trust->store == nullptr) return fail("Failed to build the certificate verifier");
  // Takes its own reference, so the store lives on even if the cache drops the snapshot.
  SSL_CTX_set1_cert_store(ctx, trust->store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Result<TlsClientConfig> tls_client_config(bool accept_invalid) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return tl::unexpected(openssl_failure("Failed to create a TLS context"));
  // The asio context takes ownership of the handle.
  auto context = std::make_shared<boost::asio::ssl::context>(ctx);
  if (auto applied = apply_builtin_tls(ctx, accept_invalid); !applied) {
    return tl::unexpected(applied.error());
  }
  return TlsClientConfig{std::move(context), !accept_invalid};
}

// Must run before the handshake, which sends SNI in its first message.
Status prepare_tls_connection(SSL* ssl, std::string_view server_name, bool verify) {
  const std::string name(server_name);
  const bool ip = is_ip_literal(name);
  // SNI carries host names only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"  // inside OpenSSL's macro
  const bool sni_failed = !ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1;
#pragma GCC diagnostic pop
  if (sni_failed) {
    return tl::unexpected(openssl_failure("Failed to set the server name"));
  }
  if (!verify) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // With this flag a certificate name like f*.example.com matches nothing, while *.example.com
  // still matches one label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (ok != 1) return tl::unexpected(openssl_failure("Failed to set the name to verify"));
  return {};
}

// With no queued error and an expired certificate the text is "handshake failed (certificate has
// expired)".
std::string handshake_error_text(unsigned long openssl_error, long verify_result) {
  const char* reason = openssl_error != 0 ? ERR_reason_error_string(openssl_error) : nullptr;
  std::string text = reason != nullptr ? reason : "handshake failed";
  if (verify_result != X509_V_OK) {
    text += fmt::format(" ({})", X509_verify_cert_error_string(verify_result));
  }
  return text;
}

}  // namespace trov_common::verifier
