/*
 * Creates a self-signed P-256 certificate for DTLS and handles the fingerprints by which peers
 * recognise such certificates. Generation builds and signs the certificate, hashes its DER form,
 * then writes certificate and key as PEM into one string. The same hashing routine serves the
 * check of a remote certificate, so both sides use one text format: a lower-case hash name, a
 * blank and colon-separated hex. A separate helper puts a fingerprint into SDP text.
 */
#include "libs/trov_common/src/webrtc/dtls_certificate.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <memory>

namespace trov_common::webrtc {
namespace {

// The free function is a template argument, so the deleter has no state and the owning pointers
// below release their OpenSSL objects on every early return.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// 30 days, or 2,592,000 seconds, counted from the moment of creation.
constexpr long kValiditySeconds = 30L * 24 * 3600;

// The whole memory BIO's text; wiped by the caller's BIO_free_all only when cleared first.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so it must be copied before the BIO is freed and not
  // freed here.
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size > 0 ? size : 0));
  // The text includes the private key, so the buffer is erased once copied.
  if (size > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return out;
}

}  // namespace

DtlsCertificate::~DtlsCertificate() {
  // The PEM holds the unencrypted private key, so its bytes are erased before the string frees
  // them.
  if (!pem.empty()) OPENSSL_cleanse(pem.data(), pem.size());
}

Result<DtlsCertificate> make_dtls_certificate() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return fail("Failed to generate the DTLS key");
  Cert cert(X509_new());
  if (!cert) return fail("Failed to create the DTLS certificate");
  std::array<unsigned char, 8> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return fail("Failed to draw a serial");
  // The bytes are read big-endian, so clearing the top bit of the first keeps the serial below
  // 2^63; 0xFF becomes 0x7F.
  serial[0] &= 0x7F;  // positive
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(
      BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* common_name = reinterpret_cast<const unsigned char*>("WebRTC");
  // Version 2 is the encoded value for X.509 v3. The start lies an hour back, so a peer with a
  // slightly slow clock already accepts it. Issuer equals subject because the certificate signs
  // itself, and signing comes last because the signature covers all fields set before it.
  if (!bn || X509_set_version(cert.get(), 2) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail("Failed to sign the DTLS certificate");
  }

  // A null pointer makes i2d_X509 allocate the buffer, which is freed below before the fingerprint
  // result is examined, so both outcomes release it.
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert.get(), &der);
  if (der_size <= 0) return fail("Failed to encode the DTLS certificate");
  auto fingerprint = der_fingerprint(
      "sha-256", std::span<const std::uint8_t>(der, static_cast<std::size_t>(der_size)));
  OPENSSL_free(der);
  if (!fingerprint) return tl::unexpected(fingerprint.error());

  // Certificate first, then the key, into the same BIO; the null cipher leaves the key
  // unencrypted.
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("Failed to write the DTLS certificate");
  }
  DtlsCertificate out;
  out.pem = bio_text(bio.get());
  out.fingerprint = std::move(*fingerprint);
  return out;
}

Result<std::string> der_fingerprint(std::string_view hash, std::span<const std::uint8_t> der) {
  std::string lower(hash);
  // Hash names match in any case, so "SHA-256" selects the same digest and is written as
  // "sha-256".
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const EVP_MD* md = nullptr;
  if (lower == "sha-1") md = EVP_sha1();
  if (lower == "sha-224") md = EVP_sha224();
  if (lower == "sha-256") md = EVP_sha256();
  if (lower == "sha-384") md = EVP_sha384();
  if (lower == "sha-512") md = EVP_sha512();
  if (md == nullptr) return fail("unsupported fingerprint hash " + lower);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &size, md, nullptr) != 1) {
    return fail("Failed to hash the certificate");
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  // Digest bytes 0x0A, 0xFF under sha-256 would begin "sha-256 0A:FF".
  std::string out = lower + " ";
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

Status check_remote_certificate(std::string_view expected_fingerprint,
                                std::span<const std::uint8_t> der) {
  // The text before the first blank names the hash, so the remote certificate is hashed with the
  // function its fingerprint declares.
  const std::size_t blank = expected_fingerprint.find(' ');
  if (blank == std::string_view::npos) return fail("remote fingerprint has no hash function");
  auto actual = der_fingerprint(expected_fingerprint.substr(0, blank), der);
  if (!actual) return tl::unexpected(actual.error());
  const auto upper = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  // Both sides are upper-cased, so the case of hash name and hex digits does not matter, but
  // separators and spacing must match exactly.
  if (upper(*actual) != upper(expected_fingerprint)) {
    return fail("remote certificate does not match the fingerprint");
  }
  return {};
}

std::string rewrite_sdp_fingerprint(std::string_view sdp, std::string_view fingerprint) {
  constexpr std::string_view kKey = "a=fingerprint:";
  std::string out;
  out.reserve(sdp.size());
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    // The line keeps its newline; a last line without one runs to the end of the text.
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view line = sdp.substr(at, end - at);
    if (line.substr(0, kKey.size()) == kKey) {
      // Keeps the line's own ending: "\r\n", "\n" or nothing. The key prefix guarantees that a
      // character other than a line break is found. Each matching line is replaced, whether at
      // session or media level.
      std::string_view ending = line.substr(line.find_last_not_of("\r\n") + 1);
      out.append(kKey);
      out.append(fingerprint);
      out.append(ending);
    } else {
      out.append(line);
    }
    at = end;
  }
  return out;
}

}  // namespace trov_common::webrtc
