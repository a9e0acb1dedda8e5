/*
 * Checks two text-level steps, finding the Info.plist of the bundle around an executable path and
 * reading the identifier out of plist XML, and then the lookup for the running binary. The first
 * two are driven by tables of labelled cases whose paths and XML are literals, so no bundle has to
 * exist on disk. An absent optional stands for "no answer" in both tables.
 */
#include "src/platform/bundle_identifier.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace corvend_remote::platform {
namespace {

struct EnclosingCase {
  const char* label;
  const char* executable;
  std::optional<std::string> info_plist;
};

// GoogleTest finds this overload by argument type and prints the label in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const EnclosingCase& c, std::ostream* os) { *os << c.label; }

class EnclosingBundleTest : public ::testing::TestWithParam<EnclosingCase> {};

TEST_P(EnclosingBundleTest, FindsTheInnermostBundle) {
  EXPECT_EQ(enclosing_bundle_info_plist(GetParam().executable), GetParam().info_plist);
}

// The enclosing folder needs a name before ".app", an exact "Contents" below it and the executable
// somewhere under that. In "Nested" both A.app and B.app qualify and the inner one wins.
// "ContentsIsTheExecutable" fails because nothing follows "Contents".
INSTANTIATE_TEST_SUITE_P(
    Paths, EnclosingBundleTest,
    ::testing::Values(
        EnclosingCase{"Installed", "/Applications/CorvendRemote.app/Contents/MacOS/service",
                      "/Applications/CorvendRemote.app/Contents/Info.plist"},
        EnclosingCase{"Nested", "/A.app/Contents/Helpers/B.app/Contents/MacOS/b",
                      "/A.app/Contents/Helpers/B.app/Contents/Info.plist"},
        EnclosingCase{"DirectlyInContents", "/opt/X.app/Contents/service",
                      "/opt/X.app/Contents/Info.plist"},
        EnclosingCase{"NoBundle", "/usr/local/bin/service", std::nullopt},
        EnclosingCase{"BareDotApp", "/x/.app/Contents/MacOS/service", std::nullopt},
        EnclosingCase{"NotAppSuffix", "/x/X.apps/Contents/MacOS/service", std::nullopt},
        EnclosingCase{"ContentsIsTheExecutable", "/x/X.app/Contents", std::nullopt},
        EnclosingCase{"LowerCaseContents", "/x/X.app/contents/MacOS/service", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

struct PlistCase {
  const char* label;
  std::string xml;
  // An empty string and nullopt differ: the first is a present but empty value, the second means
  // that no usable string was found.
  std::optional<std::string> identifier;
};

void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.label; }

class BundleIdentifierFromPlistTest : public ::testing::TestWithParam<PlistCase> {};

TEST_P(BundleIdentifierFromPlistTest, ReadsTheStringValue) {
  EXPECT_EQ(bundle_identifier_from_info_plist(GetParam().xml), GetParam().identifier);
}

// Another key with its own string comes first, so a reader that took the first string in the file
// would return "X" and fail.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>CFBundleName</key>\n\t<string>X</string>\n";
const std::string kTail = "</dict>\n</plist>\n";

// In "Entities" the five named XML entities and the numeric references are decoded: &#65; is "A",
// &#x42; is "B", and &#xe9; becomes the two UTF-8 bytes c3 a9. A reference that XML does not
// define or allow, such as &nbsp;, NUL or a surrogate, rejects the whole value rather than being
// dropped or kept as text. Nested markup and a missing end tag do the same.
INSTANTIATE_TEST_SUITE_P(
    Plists, BundleIdentifierFromPlistTest,
    ::testing::Values(
        PlistCase{"Plain",
                  kHead +
                      "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.remote</string>\n" +
                      kTail,
                  "com.example.remote"},
        PlistCase{"NoSpaceBetween",
                  kHead + "<key>CFBundleIdentifier</key><string>a.b</string>" + kTail, "a.b"},
        PlistCase{"Entities",
                  kHead +
                      "<key>CFBundleIdentifier</key><string>a&amp;b&lt;c&gt;&quot;&apos;"
                      "&#65;&#x42;&#xe9;</string>" +
                      kTail,
                  "a&b<c>\"'AB\xc3\xa9"},
        PlistCase{"EmptyElement", kHead + "<key>CFBundleIdentifier</key><string/>" + kTail, ""},
        PlistCase{"Missing", kHead + kTail, std::nullopt},
        PlistCase{"NotAString", kHead + "<key>CFBundleIdentifier</key><integer>1</integer>" + kTail,
                  std::nullopt},
        PlistCase{"Unterminated", kHead + "<key>CFBundleIdentifier</key><string>a.b", std::nullopt},
        PlistCase{"UnknownEntity",
                  kHead + "<key>CFBundleIdentifier</key><string>a&nbsp;b</string>" + kTail,
                  std::nullopt},
        PlistCase{"NulReference",
                  kHead + "<key>CFBundleIdentifier</key><string>a&#0;b</string>" + kTail,
                  std::nullopt},
        PlistCase{"SurrogateReference",
                  kHead + "<key>CFBundleIdentifier</key><string>&#xD800;</string>" + kTail,
                  std::nullopt},
        PlistCase{"MarkupInside",
                  kHead + "<key>CFBundleIdentifier</key><string>a<b/>c</string>" + kTail,
                  std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(MainBundleIdentifierTest, NoneOutsideABundle) {
  // The test binary lives in the build folder, not inside any "<X>.app/Contents".
  EXPECT_EQ(main_bundle_identifier(), std::nullopt);
}

}  // namespace
}  // namespace corvend_remote::platform
