#include "libs/trov_common/src/webrtc/dtls_certificate.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace trov_common::webrtc {
namespace {

// Runs `command` and gives its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  pclose(pipe);
  return out;
}

TEST(DtlsCertificateTest, IsAFreshP256SelfSignedCertificateWithItsDerFingerprint) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "/usr/bin/openssl is not installed";
  auto first = make_dtls_certificate();
  auto second = make_dtls_certificate();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second);
  EXPECT_NE(first->fingerprint, second->fingerprint);
  EXPECT_NE(first->pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(first->pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  char dir[] = "/tmp/dtls_cert_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/cert.pem";
  std::ofstream(path) << first->pem;
  // The OpenSSL tool, apart from our code, hashes the DER form.
  const std::string tool =
      output_of("/usr/bin/openssl x509 -noout -fingerprint -sha256 -in " + path);
  const std::string text = output_of("/usr/bin/openssl x509 -noout -text -in " + path);
  const std::string verify =
      output_of("/usr/bin/openssl verify -CAfile " + path + " " + path + " 2>&1");
  const std::string key = output_of("/usr/bin/openssl pkey -noout -text -in " + path + " 2>&1");
  std::remove(path.c_str());
  rmdir(dir);

  const std::size_t eq = tool.find('=');
  ASSERT_NE(eq, std::string::npos) << tool;
  std::string digest = tool.substr(eq + 1);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  EXPECT_EQ(first->fingerprint, "sha-256 " + digest);
  EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;  // self-signed
  EXPECT_NE(key.find("Private-Key: (256 bit"), std::string::npos) << key;
}

struct HashCase {
  const char* name;
  std::size_t digest_bytes;
};

class DerFingerprintTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(DerFingerprintTest, FormsTheSdpValue) {
  const std::array<std::uint8_t, 3> der{'a', 'b', 'c'};
  auto value = der_fingerprint(GetParam().name, der);
  ASSERT_TRUE(value);
  std::string lower = GetParam().name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(value->substr(0, lower.size() + 1), lower + " ");
  EXPECT_EQ(value->size(), lower.size() + 1 + GetParam().digest_bytes * 3 - 1);
}

INSTANTIATE_TEST_SUITE_P(Hashes, DerFingerprintTest,
                         ::testing::Values(HashCase{"sha-1", 20}, HashCase{"SHA-256", 32},
                                           HashCase{"sha-224", 28}, HashCase{"sha-384", 48},
                                           HashCase{"sha-512", 64}));

TEST(DerFingerprintTest, KnownDigestAndUnknownHash) {
  const std::array<std::uint8_t, 3> der{'a', 'b', 'c'};
  EXPECT_EQ(der_fingerprint("sha-256", der).value(),
            "sha-256 BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:"
            "10:FF:61:F2:00:15:AD");
  EXPECT_FALSE(der_fingerprint("md5", der));
}

TEST(CheckRemoteCertificateTest, MatchesOnlyTheNamedDigest) {
  const std::array<std::uint8_t, 3> der{'a', 'b', 'c'};
  const std::string good =
      "SHA-256 ba:78:16:bf:8f:01:cf:ea:41:41:40:de:5d:ae:22:23:b0:03:61:a3:96:17:7a:9c:b4:10:ff:"
      "61:f2:00:15:ad";
  EXPECT_TRUE(check_remote_certificate(good, der));
  std::string corrupted = good;
  corrupted.back() = 'e';
  EXPECT_FALSE(check_remote_certificate(corrupted, der));
  const std::array<std::uint8_t, 3> other{'a', 'b', 'd'};
  EXPECT_FALSE(check_remote_certificate(good, other));
  EXPECT_FALSE(check_remote_certificate("sha-256", der));
  EXPECT_FALSE(check_remote_certificate("md5 00", der));
}

TEST(RewriteSdpFingerprintTest, ReplacesEveryFingerprintLineAndKeepsTheRest) {
  const std::string sdp =
      "v=0\r\na=fingerprint:sha-256 00:11\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=setup:actpass\r\na=fingerprint:sha-256 00:11\r\na=x-fingerprint:keep\r\n"
      "a=fingerprint:sha-1 22";
  EXPECT_EQ(rewrite_sdp_fingerprint(sdp, "sha-256 AA:BB"),
            "v=0\r\na=fingerprint:sha-256 AA:BB\r\nm=application 9 UDP/DTLS/SCTP "
            "webrtc-datachannel\r\na=setup:actpass\r\na=fingerprint:sha-256 AA:BB\r\n"
            "a=x-fingerprint:keep\r\na=fingerprint:sha-256 AA:BB");
  EXPECT_EQ(rewrite_sdp_fingerprint("v=0\na=fingerprint:x\n", "y"), "v=0\na=fingerprint:y\n");
}

}  // namespace
}  // namespace trov_common::webrtc
