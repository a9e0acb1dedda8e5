#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/verifier/builtin_anchors.h"
#include "libs/trov_common/src/verifier/native_tls.h"
#include "libs/trov_common/src/verifier/system_roots.h"
#include "libs/trov_common/src/verifier/tls_client_config.h"
#include "libs/trov_common/src/verifier/tls_stream.h"
#include "tests/peers/net_peers/net_peers.h"

namespace trov_common::verifier {
namespace {

namespace asio = boost::asio;

enum class Backend { Builtin, Native };

// Handshakes with 127.0.0.1:port as `server_name`, then fetches s_server's status page.
// "ok" or the handshake failure's text.
std::string fetch(std::uint16_t port, Backend backend, bool accept_invalid,
                  const std::string& server_name = "localhost") {
  asio::io_context io;
  auto config = backend == Backend::Builtin ? tls_client_config(accept_invalid)
                                            : native_tls_connector(accept_invalid);
  if (!config) return "config: " + config.error().message;
  auto task = [&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) co_return "connect: " + ec.message();
    auto stream = co_await tls_connect(std::move(socket), *config, server_name);
    if (!stream) co_return stream.error().message;
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    auto wrote = co_await (*stream)->write_some(
        {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    if (!wrote) co_return "write: " + wrote.error().message;
    std::uint8_t buf[64];
    auto n = co_await (*stream)->read_some(buf);
    if (!n) co_return "read: " + n.error().message;
    const std::string head(reinterpret_cast<char*>(buf), *n);
    co_return head.starts_with("HTTP/1.0 200") ? "ok" : "answer: " + head;
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return future.get();
}

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The injected platform store holds the test CA, as an administrator's root would.
    // Runs once per suite (the table derives from this fixture): keep one path.
    if (bundle_ == nullptr) bundle_ = new std::string(trov_test::test_certs().file("bundle.crt"));
    trov_test::write_text_file(*bundle_, trov_test::test_certs().pem_text("ca"));
  }
  void SetUp() override { SetSystemTrustStoreForTesting(*bundle_); }
  void TearDown() override { SetSystemTrustStoreForTesting(""); }

  static std::string* bundle_;
};
std::string* TlsClientTest::bundle_ = nullptr;

struct TableRow {
  const char* server;  // certificate name
  bool legacy;
  // Expected outcome per (Builtin, false), (Builtin, true), (Native, false), (Native, true):
  // "ok", or a fragment of the failure text.
  const char* outcome[4];
};

void PrintTo(const TableRow& r, std::ostream* os) {
  *os << r.server << (r.legacy ? "-legacy" : "");
}

class TlsTableTest : public TlsClientTest, public ::testing::WithParamInterface<TableRow> {};

TEST_P(TlsTableTest, BackEndAndAcceptInvalid) {
  const TableRow& row = GetParam();
  trov_test::TlsServer server(row.server, row.legacy);
  ASSERT_TRUE(server.ok()) << server.log();
  int i = 0;
  for (const Backend backend : {Backend::Builtin, Backend::Native}) {
    for (const bool accept_invalid : {false, true}) {
      SCOPED_TRACE(testing::Message() << (backend == Backend::Builtin ? "BuiltinTls" : "NativeTls")
                                      << " accept_invalid=" << accept_invalid);
      const std::string got = fetch(server.port(), backend, accept_invalid);
      const std::string want = row.outcome[i++];
      if (want == "ok") {
        EXPECT_EQ(got, "ok");
      } else {
        EXPECT_NE(got.find(want), std::string::npos) << got;
      }
    }
  }
}

constexpr char kVerifyFailed[] = "certificate verify failed";

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsTableTest,
    ::testing::Values(
        TableRow{"leaf", false, {"ok", "ok", "ok", "ok"}},
        TableRow{
            "self",
            false,
            {"certificate verify failed (self-signed certificate)", "ok", kVerifyFailed, "ok"}},
        TableRow{
            "expired",
            false,
            {"certificate verify failed (certificate has expired)", "ok", kVerifyFailed, "ok"}},
        TableRow{"wrong",
                 false,
                 {"certificate verify failed (hostname mismatch)", "ok", kVerifyFailed, "ok"}},
        // Static-RSA CBC over TLS 1.2 only: the built-in client offers none of it.
        TableRow{"rsa", true, {"handshake failure", "handshake failure", "ok", "ok"}}));

TEST_F(TlsClientTest, IpAddressServerNamesAreCheckedAgainstTheCertificate) {
  trov_test::TlsServer leaf("leaf");
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(fetch(leaf.port(), Backend::Builtin, false, "127.0.0.1"), "ok");
  EXPECT_EQ(fetch(leaf.port(), Backend::Native, false, "127.0.0.1"), "ok");
  trov_test::TlsServer wrong("wrong");
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(fetch(wrong.port(), Backend::Builtin, false, "127.0.0.1").find("IP address mismatch"),
            std::string::npos);
}

TEST_F(TlsClientTest, UnreadableStoreWarnsOnceAndTrustsOnlyTheBuiltinAnchors) {
  trov_test::TlsServer leaf("leaf");
  ASSERT_TRUE(leaf.ok());
  SetSystemTrustStoreForTesting("/nonexistent/ca-bundle.crt");
  log::CaptureForTesting capture;
  EXPECT_NE(fetch(leaf.port(), Backend::Builtin, false).find(kVerifyFailed), std::string::npos);
  std::size_t warnings = 0;
  for (const auto& e : capture.entries()) {
    if (e.level == log::Level::Warn) {
      ++warnings;
      EXPECT_EQ(e.target, "trov_common::verifier");
      EXPECT_EQ(e.message,
                "native root CA certificate loading errors: [Error { context: \"failed to read "
                "PEM from file\", kind: Io { inner: Os { code: 2, message: \"No such file or "
                "directory\" }, path: \"/nonexistent/ca-bundle.crt\" } }]");
    }
  }
  EXPECT_EQ(warnings, 1u);
  // Accepting invalid certificates reads no roots at all.
  capture.clear();
  EXPECT_EQ(fetch(leaf.port(), Backend::Builtin, true), "ok");
  EXPECT_EQ(capture.entries().size(), 0u);
}

TEST(BuiltinAnchors, EveryGeneratedRootParsesAndIsCurrent) {
  X509_STORE* store = X509_STORE_new();
  ASSERT_NE(store, nullptr);
  EXPECT_GT(kBuiltinAnchorCount, 100u);
  EXPECT_EQ(add_builtin_anchors(store), kBuiltinAnchorCount);
  for (std::size_t i = 0; i < kBuiltinAnchorCount; ++i) {
    const unsigned char* p = kBuiltinAnchors[i].der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(kBuiltinAnchors[i].size));
    ASSERT_NE(cert, nullptr);
    // Expired roots were left out when the data was generated.
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0) << i;
    X509_free(cert);
  }
  X509_STORE_free(store);
}

TEST_F(TlsClientTest, ParsedStoreIsKeptUntilTheBundleChanges) {
  const auto first = system_store();
  const auto again = system_store();
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(first->system_roots, 1u);
  EXPECT_EQ(first->system_roots, load_system_roots().certificates.size());

  // A new bundle file (another identity) is read afresh: here it also holds a second root.
  const std::string more = trov_test::test_certs().pem_text("self");
  const std::string text = trov_test::test_certs().pem_text("ca") + more;
  const std::string other = trov_test::test_certs().file("bundle2.crt");
  trov_test::write_text_file(other, text);
  SetSystemTrustStoreForTesting(other);
  const auto changed = system_store();
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(changed->system_roots, 2u);

  // Rewriting the same file in place changes its size and time: read afresh again.
  trov_test::write_text_file(other, text + more + "garbage\n");
  EXPECT_NE(system_store().get(), changed.get());
}

TEST_F(TlsClientTest, BrokenPemIsReportedAndTheGoodCertificatesStillLoad) {
  const std::string path = trov_test::test_certs().file("broken.crt");
  trov_test::write_text_file(path, trov_test::test_certs().pem_text("ca") +
                                       "-----BEGIN CERTIFICATE-----\n!!!!\n"
                                       "-----END CERTIFICATE-----\n");
  SetSystemTrustStoreForTesting(path);
  const SystemRoots roots = load_system_roots();
  EXPECT_EQ(roots.certificates.size(), 1u);
  ASSERT_EQ(roots.errors.size(), 1u);
  EXPECT_NE(roots.errors[0].find("failed to parse PEM"), std::string::npos) << roots.errors[0];
}

// The signature schemes of the first ClientHello in an s_server -trace log, in order.
std::vector<std::string> client_hello_schemes(const std::string& log) {
  std::vector<std::string> out;
  const std::size_t hello = log.find("ClientHello");
  if (hello == std::string::npos) return out;
  const std::size_t ext = log.find("extension_type=signature_algorithms", hello);
  if (ext == std::string::npos) return out;
  std::istringstream lines(log.substr(ext));
  std::string line;
  std::getline(lines, line);
  const std::regex scheme(R"(^\s+\S+ \((0x[0-9a-f]{4})\)\s*$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, scheme)) break;
    out.push_back(m[1]);
  }
  return out;
}

TEST_F(TlsClientTest, AcceptingClientHelloOffersTheThirteenSchemesInOrder) {
  trov_test::TlsServer server("leaf", false, true);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(fetch(server.port(), Backend::Builtin, true), "ok");
  std::vector<std::string> want;
  for (const auto code : NoVerifier::kSignatureSchemes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", code);
    want.push_back(buf);
  }
  EXPECT_EQ(client_hello_schemes(server.log()), want) << server.log().substr(0, 3000);
}

}  // namespace
}  // namespace trov_common::verifier
