#pragma once

// One DTLS certificate per peer connection (a stack that shares one per process would give
// every offer the same fingerprint, and so the same session key), and the fingerprint forms
// the SDP carries. Any thread may call these.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::webrtc {

struct DtlsCertificate {
  DtlsCertificate() = default;
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;
  DtlsCertificate(DtlsCertificate&&) = default;
  DtlsCertificate& operator=(DtlsCertificate&&) = default;
  ~DtlsCertificate();  // wipes the key

  std::string pem;          // certificate, then its private key (PKCS#8), both PEM
  std::string fingerprint;  // "sha-256 AB:CD:..." of the certificate's DER
};

// A new ECDSA P-256 key and a self-signed certificate over it.
Result<DtlsCertificate> make_dtls_certificate();

// "<hash> XX:XX:..." of `der` with the SDP hash name `hash` (sha-1, sha-224, sha-256, sha-384,
// sha-512; any case).
Result<std::string> der_fingerprint(std::string_view hash, std::span<const std::uint8_t> der);

// Succeeds when `der` hashes, with the hash function the remote description names, to that
// description's fingerprint value (`sdp_fingerprint`'s form; hex digits in any case).
Status check_remote_certificate(std::string_view expected_fingerprint,
                                std::span<const std::uint8_t> der);

// `sdp` with the value of every "a=fingerprint:" line replaced by `fingerprint`.
std::string rewrite_sdp_fingerprint(std::string_view sdp, std::string_view fingerprint);

}  // namespace trov_common::webrtc
