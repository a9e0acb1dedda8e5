/*
 * Checks the table of resources built into the binary and the lookup over it. The first test pins
 * the names, their order and that the contents are non-empty UTF-8; the parameterized one feeds
 * query strings to the lookup and compares the result with the table itself, so it needs no copy
 * of the contents.
 */
#include "src/platform/embedded_resources.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/trov_common/src/base/utf8.h"

namespace corvend_remote::platform {
namespace {

TEST(EmbeddedResourcesTest, HoldsTheSixEntriesAsUtf8Text) {
  std::vector<std::string> names;
  for (const EmbeddedResource& entry : embedded_resources()) {
    names.emplace_back(entry.name);
    EXPECT_FALSE(entry.bytes.empty()) << entry.name;
    EXPECT_TRUE(trov_common::is_valid_utf8(entry.bytes)) << entry.name;
  }
  // Vector equality also fixes the order, so adding, renaming or moving an entry requires a change
  // here.
  EXPECT_EQ(names, (std::vector<std::string>{"agent.plist", "daemon.plist", "install.scpt",
                                             "restart.scpt", "uninstall.scpt", "update.scpt"}));
}

struct LookupCase {
  const char* label;
  const char* query;
  const char* entry;  // nullptr: no match
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.label; }

class FindEmbeddedResourceTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindEmbeddedResourceTest, MatchesOnlyTheSamePath) {
  auto found = find_embedded_resource(GetParam().query);
  if (GetParam().entry == nullptr) {
    EXPECT_FALSE(found.has_value());
    return;
  }
  ASSERT_TRUE(found.has_value());
  for (const EmbeddedResource& entry : embedded_resources()) {
    if (entry.name == GetParam().entry) {
      // Comparing addresses rather than text shows that the lookup returns a view of the embedded
      // bytes themselves, not of a copy.
      EXPECT_EQ(found->data(), entry.bytes.data());
    }
  }
}

// A query must equal the stored name, including case, with one exception: a trailing slash is
// ignored, so "daemon.plist/" finds "daemon.plist". Leading "/" and "./" are not normalized away.
INSTANTIATE_TEST_SUITE_P(
    Names, FindEmbeddedResourceTest,
    ::testing::Values(LookupCase{"Daemon", "daemon.plist", "daemon.plist"},
                      LookupCase{"Agent", "agent.plist", "agent.plist"},
                      LookupCase{"Script", "update.scpt", "update.scpt"},
                      LookupCase{"TrailingSlash", "daemon.plist/", "daemon.plist"},
                      LookupCase{"OtherCase", "Daemon.plist", nullptr},
                      LookupCase{"Prefix", "daemon", nullptr},
                      LookupCase{"Suffixed", "daemon.plist.bak", nullptr},
                      LookupCase{"Rooted", "/daemon.plist", nullptr},
                      LookupCase{"CurrentFolder", "./daemon.plist", nullptr},
                      LookupCase{"InFolder", "x/daemon.plist", nullptr},
                      LookupCase{"Empty", "", nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace corvend_remote::platform
