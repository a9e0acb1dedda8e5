/*
 * Checks how the updater turns a release link into a version and an image URL, and which URLs it
 * then agrees to download. The two steps are separate: the first rewrites text and accepts odd
 * links, and the second refuses whatever is not a release download on the built-in host. An
 * accepted URL yields the local path for the file, whose name must pass the plain file name rule
 * tested last.
 */
#include "src/updater/allowlist.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace corvend_remote::updater {
namespace {

// Ends in a slash, so the cases append "tag/..." or "download/..." directly.
const std::string kReleases = "https://corvend.io/pallidor/pallidor/releases/";

TEST(UpdateCodeHostTest, IsTheBuiltInHostOfTenCharacters) {
  EXPECT_EQ(update_code_host(), "corvend.io");
  EXPECT_EQ(update_code_host().size(), 10u);
}

// A release link with the version and image URL expected from it.
struct LinkCase {
  std::string link;
  std::string version;
  std::string url;
};

class ReleaseImageTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ReleaseImageTest, MakesTheVersionAndTheImageUrl) {
  const ReleaseImage image = release_image_for_link(GetParam().link);
  EXPECT_EQ(image.version, GetParam().version);
  EXPECT_EQ(image.url, GetParam().url);
}

// "tag" becomes "download", the version is what follows the last slash, and the file name is built
// from that version. A link with no slash is its own version, and one ending in a slash has an
// empty version. Neither is an error here, so callers must still put the URL through the allow
// list.
INSTANTIATE_TEST_SUITE_P(
    Links, ReleaseImageTest,
    ::testing::Values(
        LinkCase{kReleases + "tag/1.4.2", "1.4.2",
                 kReleases + "download/1.4.2/corvend-remote-1.4.2-aarch64.dmg"},
        // "tag" inside the version is replaced as well.
        LinkCase{kReleases + "tag/1.4-stage", "1.4-sdownloade",
                 kReleases + "download/1.4-sdownloade/corvend-remote-1.4-sdownloade-aarch64.dmg"},
        LinkCase{"1.4.2", "1.4.2", "1.4.2/corvend-remote-1.4.2-aarch64.dmg"},
        LinkCase{kReleases + "tag/", "", kReleases + "download//corvend-remote--aarch64.dmg"}));

TEST(AllowlistTest, AcceptsAReleaseDownloadAndJoinsTheTemporaryFolder) {
  const std::string url = release_image_for_link(kReleases + "tag/1.4.2").url;
  const char* old = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may no longer hold after the environment is changed
  // below.
  const std::string saved = old ? old : "";
  ::unsetenv("TMPDIR");
  // With TMPDIR unset the folder is /tmp. The last part of the URL becomes the file name.
  EXPECT_EQ(allowlisted_download_path(url), "/tmp/corvend-remote-1.4.2-aarch64.dmg");
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(allowlisted_download_path(url), "/var/tmp/x/corvend-remote-1.4.2-aarch64.dmg");
  // A variable that was not set is removed again, since an empty TMPDIR is not the same as none.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

class AllowlistRefusesTest : public ::testing::TestWithParam<std::string> {};

// Refusal is nullopt, not an empty path, so a caller can tell it from a result.
TEST_P(AllowlistRefusesTest, RefusesEveryOtherUrl) {
  EXPECT_EQ(allowlisted_download_path(GetParam()), std::nullopt) << GetParam();
}

// Starts with a slash, so "download/" + kFile has an empty version part. It must stay above the
// table, as constants in one file are initialised in order.
const std::string kFile = "/corvend-remote-1.4.2-aarch64.dmg";
INSTANTIATE_TEST_SUITE_P(
    Urls, AllowlistRefusesTest,
    ::testing::Values(
        "https://corvend.io:443/pallidor/pallidor/releases/download/1.4.2" + kFile,
        "https://corvend.io:8443/pallidor/pallidor/releases/download/1.4.2" + kFile,
        "https://user@corvend.io/pallidor/pallidor/releases/download/1.4.2" + kFile,
        "https://:pw@corvend.io/pallidor/pallidor/releases/download/1.4.2" + kFile,
        "https://corvend.io@evil.example/pallidor/pallidor/releases/download/1.4.2" + kFile,
        kReleases + "download/1.4.2" + kFile + "?x=1", kReleases + "download/1.4.2" + kFile + "?",
        kReleases + "download/1.4.2" + kFile + "#f",
        "http://corvend.io/pallidor/pallidor/releases/download/1.4.2" + kFile,
        "https://evil.example/pallidor/pallidor/releases/download/1.4.2" + kFile,
        "https://CORVEND.IO/pallidor/pallidor/releases/download/1.4.2" + kFile,
        "https://corvend.io.evil.example/pallidor/pallidor/releases/download/1.4.2" + kFile,
        kReleases + "download/1.4.2/extra" + kFile, kReleases + "download/1.4.2" + kFile + "/",
        kReleases + "download/" + kFile, kReleases + "download/1.4.2/", "", "https://corvend.io/",
        kReleases + "download/1.4.2/.", kReleases + "download/1.4.2/..",
        kReleases + "download/./corvend-remote-1.4.2-aarch64.dmg",
        kReleases + "download/../corvend-remote-1.4.2-aarch64.dmg",
        kReleases + "download/1.4.2/a:b", kReleases + "download/1.4.2/a\\b",
        "https://corvend.io/other/pallidor/releases/download/1.4.2" + kFile,
        "https://corvend.io/pallidor/pallidor/releases/tag/1.4.2" + kFile,
        kReleases + "download/1.4.2/a b", kReleases + "download/1.4.2/a\nb"));

// A file name and whether it counts as one ordinary path component.
struct NameCase {
  std::string name;
  bool plain;
};

class PlainFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(PlainFileNameTest, AcceptsOnlyOneOrdinaryComponent) {
  EXPECT_EQ(is_plain_file_name(GetParam().name), GetParam().plain) << GetParam().name;
}

// Only "." and ".." are special among dot names, so "..." passes. Percent escapes are not decoded:
// "a%2Fb" passes as plain text. Backslash and colon are refused along with the slash, which also
// rules out "C:".
INSTANTIATE_TEST_SUITE_P(Names, PlainFileNameTest,
                         ::testing::Values(NameCase{"corvend-remote-1-aarch64.dmg", true},
                                           NameCase{"...", true}, NameCase{".hidden", true},
                                           NameCase{"a%2Fb", true}, NameCase{"", false},
                                           NameCase{".", false}, NameCase{"..", false},
                                           NameCase{"a/b", false}, NameCase{"/a", false},
                                           NameCase{"a\\b", false}, NameCase{"a:b", false},
                                           NameCase{"C:", false}));

}  // namespace
}  // namespace corvend_remote::updater
