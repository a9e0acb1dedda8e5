/*
 * Checks the manifest builder and the signature check on small bundle trees made in scratch
 * folders. One test compares the whole manifest text for a tree with unusual modes and names. The
 * others seal a bundle through the seal helper, then verify it untouched, after one change, or
 * under the built-in key. Sealing has to come before the change, because a later seal would
 * describe the changed tree as it stands.
 */
#include "src/platform/macos/bundle_signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/macos/bundle_seal.h"
#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::platform::macos {
namespace {

using platform::testing::ScratchDir;
using testing::key_from_hex;
using testing::kTestSigningPublicKey;
using testing::seal_bundle;

// The mode is set after the write because the umask cuts bits from a new file and an existing file
// keeps its old mode. Modes are part of the manifest, so they must be exact.
void write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// A small bundle: Contents/{Info.plist, MacOS/{CorvendRemote, service}, Resources/a b}.
std::string make_bundle(const ScratchDir& dir) {
  const std::string app = dir / "CorvendRemote.app";
  // Parents come before children, since mkdir makes one level at a time. The chmod restores
  // whatever the umask took from 0755.
  for (const char* sub : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources"}) {
    ::mkdir((app + sub).c_str(), 0755);
    ::chmod((app + sub).c_str(), 0755);
  }
  write(app + "/Contents/Info.plist", "abc");
  write(app + "/Contents/MacOS/CorvendRemote", "#!/bin/sh\n", 0755);
  write(app + "/Contents/MacOS/service", "#!/bin/sh\n", 0755);
  write(app + "/Contents/Resources/a b", "");
  return app;
}

TEST(SealManifestTest, ListsEveryEntryInByteOrderWithEncodedNames) {
  ScratchDir dir;
  const std::string app = dir / "B.app";
  ::mkdir(app.c_str(), 0755);
  ::mkdir((app + "/Contents").c_str(), 0750);
  ::chmod((app + "/Contents").c_str(), 0750);
  write(app + "/Contents/Info.plist", "abc", 04755);
  write(app + "/Contents/a b%", "", 0600);
  ASSERT_EQ(::symlink("../x\ty", (app + "/Contents/L").c_str()), 0);
  ::mkdir((app + "/Contents/_CodeSeal").c_str(), 0755);
  // This file must not show up in the expected text: a manifest that listed itself could not be
  // written without changing what it describes.
  write(app + "/Contents/_CodeSeal/manifest", "left out");

  auto manifest = build_seal_manifest(app);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Entries follow the byte order of their paths, so I (0x49) and L (0x4c) come before a (0x61).
  // Tab, space and percent become %09, %20 and %25, which leaves the plain space free to separate
  // fields. A link line carries the target where a file line has mode, size and hash.
  EXPECT_EQ(*manifest,
            "d 0750 Contents\n"
            "f 4755 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad "
            "Contents/Info.plist\n"
            "l ../x%09y Contents/L\n"
            "f 0600 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
            "Contents/a%20b%25\n");
}

TEST(BundleSignatureTest, AcceptsTheSealedBundle) {
  ScratchDir dir;
  const std::string app = make_bundle(dir);
  ASSERT_EQ(seal_bundle(app), "");
  const auto key = key_from_hex(kTestSigningPublicKey);
  EXPECT_TRUE(verify_bundle_signature(app, key));
}

// The error holds only the end of the message; the test puts the shared prefix in front of it.
struct TamperCase {
  const char* name;
  std::function<void(const std::string& app)> tamper;
  const char* error;
};

class BundleSignatureRefusesTest : public ::testing::TestWithParam<TamperCase> {};

TEST_P(BundleSignatureRefusesTest, NamesWhatFailed) {
  ScratchDir dir;
  const std::string app = make_bundle(dir);
  ASSERT_EQ(seal_bundle(app), "");
  GetParam().tamper(app);
  auto verified = verify_bundle_signature(app, key_from_hex(kTestSigningPublicKey));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message,
            std::string("[root-update] staged bundle signature check failed: ") + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Seals, BundleSignatureRefusesTest,
    ::testing::Values(
        TamperCase{"NoSeal",
                   [](const std::string& app) {
                     std::filesystem::remove_all(app + "/Contents/_CodeSeal");
                   },
                   "no seal at Contents/_CodeSeal"},
        TamperCase{"ChangedByte",
                   [](const std::string& app) {
                     // Length and mode stay as sealed, so only the content hash can reveal this
                     // change.
                     write(app + "/Contents/MacOS/service", "#!/bin/sx\n", 0755);
                   },
                   "content differs from the seal at Contents/MacOS/service"},
        TamperCase{"ExtraFile",
                   [](const std::string& app) { write(app + "/Contents/MacOS/helper", "x"); },
                   "content differs from the seal at Contents/MacOS/helper"},
        TamperCase{"SetuidAdded",
                   [](const std::string& app) {
                     ::chmod((app + "/Contents/MacOS/service").c_str(), 04755);
                   },
                   "content differs from the seal at Contents/MacOS/service"},
        TamperCase{"FileMissing",
                   [](const std::string& app) { ::unlink((app + "/Contents/Info.plist").c_str()); },
                   "content differs from the seal at Contents/Info.plist"},
        TamperCase{"FileBecomesLink",
                   [](const std::string& app) {
                     ::unlink((app + "/Contents/Info.plist").c_str());
                     ::symlink("/etc/passwd", (app + "/Contents/Info.plist").c_str());
                   },
                   "content differs from the seal at Contents/Info.plist"},
        TamperCase{
            "OtherKey",
            [](const std::string& app) { ASSERT_EQ(seal_bundle(app, std::string(64, '7')), ""); },
            "the seal is not signed by the release key"},
        TamperCase{"ManifestEdited",
                   [](const std::string& app) {
                     // The signature covers the manifest bytes, so one added newline breaks it
                     // even though no bundle entry changed.
                     std::ofstream(app + "/Contents/_CodeSeal/manifest", std::ios::app) << "\n";
                   },
                   "the seal is not signed by the release key"},
        TamperCase{"SignatureTruncated",
                   [](const std::string& app) {
                     ::truncate((app + "/Contents/_CodeSeal/signature").c_str(), 63);
                   },
                   "the seal is not signed by the release key"},
        TamperCase{"SealIsALink",
                   [](const std::string& app) {
                     const std::string m = app + "/Contents/_CodeSeal/manifest";
                     // From _CodeSeal the link ../m leads to Contents/m, so a reader that followed
                     // it would still get the correctly signed bytes. The refusal therefore has to
                     // come from the type of the entry itself.
                     std::filesystem::rename(m, app + "/Contents/m");
                     ::symlink("../m", m.c_str());
                   },
                   "seal part Contents/_CodeSeal/manifest has the wrong type"}),
    [](const auto& tamper_case) { return std::string(tamper_case.param.name); });

TEST(BundleSignatureTest, TheBuiltInKeyRefusesTheTestKeyInProductBuilds) {
  ScratchDir dir;
  const std::string app = make_bundle(dir);
  ASSERT_EQ(seal_bundle(app), "");
  // The right answer depends on the build: with the test key built in, the sealed bundle must
  // pass, and with another key the same bundle must be refused. Comparing the keys lets one test
  // cover both.
  const bool test_key_build = update_signing_public_key() == key_from_hex(kTestSigningPublicKey);
  EXPECT_EQ(static_cast<bool>(verify_bundle_signature(app)), test_key_build);
}

}  // namespace
}  // namespace corvend_remote::platform::macos
