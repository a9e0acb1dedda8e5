// The real daemon inside another bundle, renamed by a signed custom-client file.

#include <string>

#include <gtest/gtest.h>

#include "src/common/custom_client/custom_client.h"
#include "tests/common/custom_client/test_signing_key.h"
#include "tests/e2e/daemon/daemon_test_env.h"

namespace trov_e2e {
namespace {

using corvend_remote::common::testing::signed_custom_client_text;

// The service is installed in this MacOS folder and the signed text in the sibling Resources
// folder of the same bundle, so a change to one path must be made to the other too.
constexpr char kBundleMacOS[] = "/tmp/X.app/Contents/MacOS";
constexpr char kCustomFile[] = "/tmp/X.app/Contents/Resources/custom.txt";
// The app-name here is the source of each "Acme" in the socket, log and record paths checked
// below.
constexpr char kMessage[] = R"({"app-name": "Acme", "override-settings": {"disable-udp": "Y"}})";

class CustomClientDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked again before the sandbox is used.
    if (IsSkipped() || HasFatalFailure()) return;
    if (corvend_remote::common::custom_client_verification_key() !=
        corvend_remote::common::testing::kTestSigningPublicKey) {
      GTEST_SKIP() << "built without TROV_TEST_SIGNING_KEYS: cannot sign test files";
    }
    auto service = sandbox().install_service(kBundleMacOS);
    ASSERT_TRUE(service) << service.error().message;
    service_ = *service;
    // The client beside it under the name the file gives the application.
    auto client = sandbox().install_binary(TROV_E2E_IPC_CLIENT, kBundleMacOS, "Acme");
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
  }
};

TEST_F(CustomClientDaemonTest, TheSignedFileRenamesSocketLogAndRecords) {
  ASSERT_TRUE(sandbox().write_file(kCustomFile, signed_custom_client_text(kMessage) + "\n"));
  Process daemon = start_daemon({}, true, service_, "Acme");
  EXPECT_TRUE(sandbox().exists("/tmp/Acme-service/ipc_service"));
  EXPECT_FALSE(sandbox().exists(kSocketDir));

  auto out =
      client({"--socket", "/tmp/Acme-service/ipc_service", std::string("send:") + kPull, "recv"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].starts_with(R"(recv {"t":"SyncConfig","c":[{)")) << out[1];
  // The first use of the records stored them under the new name.
  const std::string folder = sandbox().home() + "/Library/Preferences/io.corvend.Acme";
  EXPECT_TRUE(sandbox().exists(folder + "/Acme.toml")) << folder;
  EXPECT_FALSE(sandbox().exists(config_dir()));
}

// The text comes from a function, not a stored string, so signing happens in the test body, after
// SetUp has had its chance to skip a build with another key.
struct BadFile {
  const char* label;
  std::string (*contents)();
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.label; }

class CustomClientBadFileDaemonTest : public CustomClientDaemonTest,
                                      public ::testing::WithParamInterface<BadFile> {};

// A rejected file must leave the daemon serving under its default name, not stop it, with no trace
// of "Acme" in the socket or log folders.
TEST_P(CustomClientBadFileDaemonTest, ABadFileChangesNothing) {
  ASSERT_TRUE(sandbox().write_file(kCustomFile, GetParam().contents()));
  Process daemon = start_daemon({}, true, service_);
  EXPECT_TRUE(sandbox().exists(kSocket));
  EXPECT_FALSE(sandbox().exists("/tmp/Acme-service"));
  EXPECT_TRUE(sandbox().list_dir(sandbox().home() + "/Library/Logs/Acme").empty());
}

// The cases fail at different stages: a changed character, a "*" that is outside the Base64
// alphabet, and a correctly signed message whose JSON is followed by "x".
INSTANTIATE_TEST_SUITE_P(
    Files, CustomClientBadFileDaemonTest,
    ::testing::Values(
        BadFile{"TamperedSignature",
                [] {
                  std::string text = signed_custom_client_text(kMessage);
                  // The replacement always differs from the old character and stays in the Base64
                  // alphabet: 'A' becomes 'B', and anything else, such as 'Q', becomes 'A'.
                  text[3] = text[3] == 'A' ? 'B' : 'A';
                  return text;
                }},
        BadFile{"BadBase64", [] { return "*" + signed_custom_client_text(kMessage); }},
        BadFile{"TrailingText",
                [] { return signed_custom_client_text(std::string(kMessage) + "x"); }}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace trov_e2e
