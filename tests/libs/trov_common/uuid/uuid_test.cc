#include "libs/trov_common/src/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace trov_common::uuid {
namespace {

constexpr char kText[] = "0f8e2b6a-3c1d-4e5f-9a7b-112233445566";

TEST(UuidTest, ReadsTheFourFormsAndNothingElse) {
  for (const char* text :
       {"0f8e2b6a-3c1d-4e5f-9a7b-112233445566", "0F8E2B6A-3C1D-4E5F-9A7B-112233445566",
        "0f8e2b6a3c1d4e5f9a7b112233445566", "{0f8e2b6a-3c1d-4e5f-9a7b-112233445566}",
        "urn:uuid:0f8e2b6a-3c1d-4e5f-9a7b-112233445566"}) {
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(uuid_text(*parsed), kText);
  }
  for (const char* text :
       {"", "{0f8e2b6a3c1d4e5f9a7b112233445566}", "urn:uuid:0f8e2b6a3c1d4e5f9a7b112233445566",
        "{0f8e2b6a-3c1d-4e5f-9a7b-112233445566", "0f8e2b6a-3c1d-4e5f-9a7b-11223344556",
        "0f8e2b6a-3c1d-4e5f-9a7b_112233445566"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

TEST(UuidTest, NewOnesAreDistinctVersionFourVariantOne) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string text = new_uuid_v4_text();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace trov_common::uuid
