/*
 * Checks two small queries over global connection lists: the combined remote-modify permission and
 * the number of video connections. Each test fills its list through a setter and empties it
 * afterwards.
 */
#include "src/server/connection/session_lists.h"

#include <gtest/gtest.h>

#include <ostream>

namespace corvend_remote::server::connection {
namespace {

struct SummaryCase {
  const char* label;
  std::vector<RemoteModify> settings;
  std::optional<bool> summary;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.label; }

class RemoteModifySummaryTest : public ::testing::TestWithParam<SummaryCase> {
 protected:
  // Empties the global list so that no record reaches another test.
  void TearDown() override { SetControlPermissionRecordsForTesting({}); }
};

TEST_P(RemoteModifySummaryTest, AnyDenialWinsThenAnyAllowance) {
  std::vector<ControlPermissionRecord> records;
  // Gives each record its own id, in the order of the settings.
  std::int32_t id = 1;
  for (RemoteModify s : GetParam().settings) records.push_back({id++, s});
  SetControlPermissionRecordsForTesting(records);
  EXPECT_EQ(remote_modify_permission_summary(), GetParam().summary);
}

using R = RemoteModify;
// OnThenOff and OffAfterOn both give false, so one Off outweighs an On. NotSet has no vote: alone
// it leaves the summary empty.
INSTANTIATE_TEST_SUITE_P(
    Records, RemoteModifySummaryTest,
    ::testing::Values(SummaryCase{"Empty", {}, std::nullopt},
                      SummaryCase{"OnThenOff", {R::On, R::Off}, false},
                      SummaryCase{"NotSetThenOn", {R::NotSet, R::On}, true},
                      SummaryCase{"OffAfterOn", {R::On, R::NotSet, R::Off}, false},
                      SummaryCase{"NoneDecides", {R::NotSet, R::NotSet}, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(VideoConnectionsTest, CountsOnlyEntriesWithTheFlagClear) {
  EXPECT_EQ(video_connection_count(), 0u);
  // Entry 2 has its flag set and is left out, which leaves 1 and 3.
  SetVideoConnectionsForTesting({{1, false}, {2, true}, {3, false}});
  EXPECT_EQ(video_connection_count(), 2u);
  SetVideoConnectionsForTesting({});
}

}  // namespace
}  // namespace corvend_remote::server::connection
