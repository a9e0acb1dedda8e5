/*
 * Runs the whole update download against a local HTTPS server that answers for the real host
 * names. Connections are redirected to loopback and the test CA is the only trusted root, so host
 * and certificate checks still apply. A test sets the server's answer, calls download_update, and
 * looks at the result, the requests the server saw, what the installer callback received and which
 * folders remain. The installer and the session check are callbacks in the environment struct, so
 * nothing is really installed.
 */
#include "src/updater/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/trov_common/src/tls/tls_cache.h"
#include "libs/trov_common/src/verifier/system_roots.h"
#include "src/trovs_http/http_client/http_request.h"
#include "tests/peers/https_file_server.h"
#include "tests/updater/updater_test_util.h"

namespace corvend_remote::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The release page link given to the updater; kImagePath below is the path it must ask for after
// rewriting the link.
const std::string kLink = "https://corvend.io/pallidor/pallidor/releases/tag/1.4.2";
const std::string kImagePath =
    "/pallidor/pallidor/releases/download/1.4.2/corvend-remote-1.4.2-aarch64.dmg";
// A second host for redirects. It is passed to the server along with the code host and has its own
// loopback mapping.
constexpr char kMirror[] = "objects.corvend.test";

// One HTTPS server serves the whole suite, while folders, callbacks and recorded results are new
// for each test. Requests and TLS caches are shared state and are cleared in SetUp.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_dir_ = new TempDir();
    server_ =
        new corvend_remote::testing::HttpsFileServer(peer_dir_->path(), {"corvend.io", kMirror});
  }
  static void TearDownTestSuite() {
    // The server goes first, since it was started with the folder's path.
    delete server_;
    delete peer_dir_;
  }

  void SetUp() override {
    // Skipping leaves SetUp here, so env_ is not filled in and the test body does not run;
    // TearDown still does.
    if (!server_->ok()) GTEST_SKIP() << "HTTPS peer unavailable: " << server_->error();
    // A remembered TLS choice removes the HEAD probe, so one left by an earlier test would change
    // the request lists.
    trov_common::tls::clear_tls_caches();
    server_->clear_requests();
    fs::create_directories(dir_.file("tmp"));
    image_ = dir_.file("image.dmg");
    std::string bytes;
    // The alphabet over and over, 100000 bytes in all, ending in 'd' because 99999 % 26 is 3. A
    // cut or damaged file will not compare equal.
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>('a' + i % 26);
    testing::write_file(image_, bytes);
    image_bytes_ = bytes;
    testing::write_file(dir_.file("empty"), "");

    const std::string port = std::to_string(server_->port());
    env_.tmp_dir = dir_.file("tmp");
    // Plain HTTP to the code host lands on loopback too, so a followed redirect to it never
    // leaves the machine.
    trovs_http::http_client::SetConnectToForTesting(
        {"corvend.io:443:127.0.0.1:" + port, "corvend.io:80:127.0.0.1:" + port,
         std::string(kMirror) + ":443:127.0.0.1:" + port});
    // The system's trusted roots are the test CA alone.
    trov_common::verifier::SetSystemTrustStoreForTesting(server_->ca_file());
    // Reads the member at each call, so a test can change session_idle_ after SetUp. The same
    // holds for install_result_ below.
    env_.no_active_session = [this] { return session_idle_; };
    // Stands in for the installer and records what it was given. The image must be read inside the
    // call, because its folder is removed before download_update returns.
    env_.install = [this](const std::string& image, const std::string& version) {
      installed_image_ = testing::read_file(image);
      installed_version_ = version;
      installed_path_ = image;
      return install_result_;
    };
  }

  void TearDown() override {
    trovs_http::http_client::SetConnectToForTesting({});
    trov_common::verifier::SetSystemTrustStoreForTesting("");
    trov_common::tls::clear_tls_caches();
  }

  // Gives the image path its answer, written as a JSON object. Tests that need a second path set
  // the routes themselves.
  void route(const std::string& answer) {
    server_->set_routes("{\"" + kImagePath + "\": " + answer + "}");
  }
  // Whatever is left in the temporary folder. Empty after a call means that the private download
  // folder was removed.
  std::vector<std::string> download_dirs() const {
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(dir_.file("tmp"))) dirs.push_back(e.path());
    return dirs;
  }
  // The first word of each request line: "GET objects.corvend.test /mirror/image" gives "GET".
  std::vector<std::string> methods() const {
    std::vector<std::string> m;
    for (const auto& line : server_->requests()) m.push_back(line.substr(0, line.find(' ')));
    return m;
  }

  static TempDir* peer_dir_;
  static corvend_remote::testing::HttpsFileServer* server_;
  TempDir dir_;
  DownloadEnv env_;
  std::string image_;
  std::string image_bytes_;
  bool session_idle_ = true;
  trov_common::Status install_result_;
  std::string installed_image_;
  std::string installed_version_;
  // A marker that no real path equals, so a test can tell that the installer was never called.
  std::string installed_path_ = "<not called>";
};

TempDir* DownloadTest::peer_dir_ = nullptr;
corvend_remote::testing::HttpsFileServer* DownloadTest::server_ = nullptr;

// The full successful path: the image lands in a new folder under the temporary folder, the
// installer sees the same bytes and the version from the link, and the folder is gone afterwards.
TEST_F(DownloadTest, DownloadsTheImageIntoAPrivateFolderAndHandsItToTheInstaller) {
  route("{\"status\": 200, \"file\": \"" + image_ + "\"}");
  auto done = download_update(kLink, env_);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(installed_version_, "1.4.2");
  EXPECT_EQ(installed_image_, image_bytes_);
  const std::string folder = fs::path(installed_path_).parent_path();
  EXPECT_TRUE(folder.starts_with(dir_.file("tmp/.corvend-remote-download-"))) << folder;
  EXPECT_EQ(fs::path(installed_path_).filename(), "corvend-remote-1.4.2-aarch64.dmg");
  EXPECT_TRUE(download_dirs().empty());
  // Without a remembered choice the client probes first; with one it does not.
  EXPECT_EQ(methods(), (std::vector<std::string>{"HEAD", "GET"}));
  // The finished download has stored its TLS choice for this URL, which is why the second run
  // below sends a GET alone.
  EXPECT_EQ(trov_common::tls::cached_tls_type("https://corvend.io" + kImagePath),
            trov_common::tls::TlsType::BuiltinTls);
  server_->clear_requests();
  ASSERT_TRUE(download_update(kLink, env_));
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET"}));
}

TEST_F(DownloadTest, FolderModeIsOwnerOnlyWhileTheInstallerRuns) {
  route("{\"status\": 200, \"file\": \"" + image_ + "\"}");
  mode_t mode = 0;
  // Replaces the recording installer, because the folder exists only while this callback runs and
  // its mode cannot be read later.
  env_.install = [&mode](const std::string& image, const std::string&) {
    struct stat st {};
    ::stat(fs::path(image).parent_path().c_str(), &st);
    // Drops the file type but keeps the set-id and sticky bits, so the comparison with 0700 covers
    // those as well.
    mode = st.st_mode & 07777;
    return trov_common::Status{};
  };
  ASSERT_TRUE(download_update(kLink, env_));
  EXPECT_EQ(mode, 0700u);
}

// A 200 without a body is not treated as a download error. The installer still gets a file with
// the right name and no content, and has to judge it.
TEST_F(DownloadTest, AnEmptyBodyGivesAnEmptyImage) {
  route("{\"status\": 200}");
  ASSERT_TRUE(download_update(kLink, env_));
  EXPECT_EQ(installed_image_, "");
  EXPECT_EQ(fs::path(installed_path_).filename(), "corvend-remote-1.4.2-aarch64.dmg");
}

// The installer's message comes back word for word, with no download prefix, and the folder is
// removed as after a success.
TEST_F(DownloadTest, TheInstallersErrorIsTheResultAndTheFolderGoes) {
  route("{\"status\": 200, \"file\": \"" + image_ + "\"}");
  install_result_ = trov_common::fail("[root-update] staged bundle version is empty");
  auto done = download_update(kLink, env_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "[root-update] staged bundle version is empty");
  EXPECT_TRUE(download_dirs().empty());
}

// A status with the text that should follow the "Failed to download" prefix.
struct StatusCase {
  int status;
  const char* text;
};

class DownloadStatusTest : public DownloadTest, public ::testing::WithParamInterface<StatusCase> {};

// The route does send a file with the bad status, so the check shows that such a body never
// reaches the installer.
TEST_P(DownloadStatusTest, ABadStatusFailsWithItsReasonAndLeavesNoFolder) {
  route("{\"status\": " + std::to_string(GetParam().status) + ", \"file\": \"" + image_ + "\"}");
  auto done = download_update(kLink, env_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            std::string("[root-update] Failed to download: ") + GetParam().text);
  EXPECT_TRUE(download_dirs().empty());
  EXPECT_EQ(installed_path_, "<not called>");
}

// 599 has no registered reason, so a placeholder takes its place. 304 is in the 3xx range but is
// not followed and counts as a failure.
INSTANTIATE_TEST_SUITE_P(Statuses, DownloadStatusTest,
                         ::testing::Values(StatusCase{404, "404 Not Found"},
                                           StatusCase{500, "500 Internal Server Error"},
                                           StatusCase{599, "599 <unknown status code>"},
                                           StatusCase{304, "304 Not Modified"}));

// The redirect leaves the allow-listed host, so the allow list governs the first URL and not the
// target. The mirror still has to pass the certificate check.
TEST_F(DownloadTest, FollowsAnHttpsRedirectToTheSecondHost) {
  const std::string mirror_path = "/mirror/image";
  server_->set_routes("{\"" + kImagePath + "\": {\"status\": 302, \"location\": \"https://" +
                      kMirror + mirror_path + "\"}, \"" + mirror_path +
                      "\": {\"status\": 200, \"file\": \"" + image_ + "\"}}");
  auto done = download_update(kLink, env_);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(installed_image_, image_bytes_);
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  // The last request must name the mirror as its host, which shows that the client did not ask the
  // code host for the new path.
  EXPECT_EQ(requests.back(), std::string("GET ") + kMirror + " " + mirror_path);
}

// A redirect may not drop from HTTPS to HTTP. The message must start with the original URL; the
// rest of its text is left open. No request containing "/x" may appear, so the target was not even
// tried.
TEST_F(DownloadTest, ARedirectToPlainHttpIsRefused) {
  server_->set_routes("{\"" + kImagePath +
                      "\": {\"status\": 302, \"location\": \"http://corvend.io/x\"}}");
  auto done = download_update(kLink, env_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message.find("error following redirect for url (https://corvend.io" +
                                      kImagePath + "): "),
            0u)
      << done.error().message;
  EXPECT_EQ(installed_path_, "<not called>");
  for (const auto& line : server_->requests()) EXPECT_EQ(line.find("/x"), std::string::npos);
}

TEST_F(DownloadTest, AnUntrustedCertificateFailsAndNothingIsRemembered) {
  route("{\"status\": 200, \"file\": \"" + image_ + "\"}");
  // Overrides the CA set in SetUp with one that did not sign the server's certificate. The
  // handshake fails before any HTTP is sent, so the request list stays empty.
  trov_common::verifier::SetSystemTrustStoreForTesting(server_->other_ca_file());
  auto done = download_update(kLink, env_);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("error sending request for url"), std::string::npos);
  // A failed connection must not store a TLS choice, or the next attempt would start from it.
  EXPECT_EQ(trov_common::tls::cached_tls_type("https://corvend.io" + kImagePath), std::nullopt);
  EXPECT_TRUE(server_->requests().empty());
  // No response: the folder is left for the stale-folder clean-up.
  EXPECT_EQ(download_dirs().size(), 1u);
  EXPECT_EQ(installed_path_, "<not called>");
}

// The server pauses for 8 seconds in the middle of the body while the limit for a slow transfer is
// cut to 2. Here a response had begun, so the folder is removed, unlike after a failed handshake.
TEST_F(DownloadTest, AStalledBodyEndsTheDownloadAtTheShortenedLimit) {
  route("{\"status\": 200, \"file\": \"" + image_ +
        "\", \"pause_after\": 1, \"pause_seconds\": 8}");
  env_.low_speed_time = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  auto done = download_update(kLink, env_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("Operation too slow"), std::string::npos)
      << done.error().message;
  EXPECT_GE(took, std::chrono::seconds(2));
  // Below the 8 second pause, which proves that the limit ended the download and not the server
  // going on.
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_TRUE(download_dirs().empty());
}

TEST_F(DownloadTest, ASessionThatStartedDuringTheDownloadDefers) {
  route("{\"status\": 200, \"file\": \"" + image_ + "\"}");
  // The callback now reports a running session. The image is then dropped without reaching the
  // installer, and the caller sees an ordinary failure with this message.
  session_idle_ = false;
  auto done = download_update(kLink, env_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "[root-update] Active session started during download, deferring update.");
  EXPECT_TRUE(download_dirs().empty());
  EXPECT_EQ(installed_path_, "<not called>");
}

// The link is rewritten first and checked after, so the message quotes the image URL, with "tag/1"
// already turned into "download/1". The refusal comes before the probe and before the folder is
// made.
TEST_F(DownloadTest, ALinkOffTheAllowListIsRefusedBeforeAnyRequest) {
  auto done = download_update("https://evil.example/pallidor/pallidor/releases/tag/1", env_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "[root-update] URL failed allowlist check: https://evil.example/pallidor/pallidor/"
            "releases/download/1/corvend-remote-1-aarch64.dmg");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(download_dirs().empty());
}

// The shell lines of a stub for mktemp and the complete error expected from it.
struct MktempCase {
  const char* name;
  const char* body;
  const char* error;
};

class DownloadMktempTest : public DownloadTest, public ::testing::WithParamInterface<MktempCase> {};

// An executable script takes the place of mktemp. The HEAD in the list shows the order of steps:
// the probe runs first, then the folder is made, and only then would the GET follow.
TEST_P(DownloadMktempTest, MktempFailuresEndTheCallBeforeTheRequest) {
  const std::string stub = dir_.file("mktemp");
  testing::write_file(stub, std::string("#!/bin/sh\n") + GetParam().body, 0755);
  env_.mktemp_path = stub;
  route("{\"status\": 200, \"file\": \"" + image_ + "\"}");
  auto done = download_update(kLink, env_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, GetParam().error);
  EXPECT_EQ(methods(), (std::vector<std::string>{"HEAD"}));
}

// The command's error text is trimmed before it is added to the message. "/tmp/" takes indexes 0
// to 4, so the bad byte is at index 5. \377 can never occur in UTF-8, while \342\202 begins a
// three-byte character that is cut short, hence the two wordings. Output of blanks alone counts as
// empty. A folder that does not exist gives the plain system error without a prefix.
INSTANTIATE_TEST_SUITE_P(
    Stubs, DownloadMktempTest,
    ::testing::Values(
        MktempCase{"Fails", "echo '  no space left  ' >&2\nexit 1\n",
                   "[root-update] Failed to create private download directory: no space left"},
        MktempCase{"NotUtf8", "printf '/tmp/\\377x'\n",
                   "[root-update] mktemp output error: invalid utf-8 sequence of 1 bytes from "
                   "index 5"},
        MktempCase{"Truncated", "printf '/tmp/\\342\\202'\n",
                   "[root-update] mktemp output error: incomplete utf-8 byte sequence from "
                   "index 5"},
        MktempCase{"Empty", "printf ' \\n '\n",
                   "[root-update] mktemp returned an empty download directory"},
        MktempCase{"Missing", "echo /nonexistent/folder\n", "No such file or directory"}),
    [](const auto& mktemp_case) { return std::string(mktemp_case.param.name); });

}  // namespace
}  // namespace corvend_remote::updater
