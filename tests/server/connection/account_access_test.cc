/*
 * Tests when sessions opened through account access are dropped. Access counts as on only with the
 * built-in servers and the option set to exactly "Y"; a revocation happens when the caller says it
 * was on and the options now say it is off. The effects are read from the session table, two
 * counters and a blocking wait on the revision.
 */
#include "src/server/connection/account_access.h"

#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <thread>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace corvend_remote::server::connection {
namespace {

namespace config = trov_common::config;

struct RevokeCase {
  const char* label;
  bool builtin_servers;
  const char* access_option;
  // What the caller remembers from before the change; the present state comes from the options.
  bool was_enabled;
  bool revokes;
};

void PrintTo(const RevokeCase& c, std::ostream* os) { *os << c.label; }

// The sessions and counters are global, so they are reset along with the config store.
class AccountAccessTest : public config::testing::ConfigStoreTest,
                          public ::testing::WithParamInterface<RevokeCase> {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    ResetAccountAccessForTesting();
  }
  void TearDown() override {
    ResetAccountAccessForTesting();
    ConfigStoreTest::TearDown();
  }
  // The API server and key are the built-in ones either way, so the rendezvous host alone makes
  // the servers count as foreign.
  static void use_builtin_servers(bool on) {
    config::override_options().set("api-server", std::string(config::builtin_api_server()));
    config::override_options().set(
        "custom-rendezvous-server",
        on ? std::string(config::builtin_rendezvous_host()) : std::string("rs.elsewhere.example"));
    config::override_options().set("key", std::string(config::builtin_server_key()));
  }
};

TEST_P(AccountAccessTest, RevokesOnlyWhenAccessWasOnAndIsNowOff) {
  const RevokeCase& c = GetParam();
  use_builtin_servers(c.builtin_servers);
  config::override_options().set("corvend-account-access", c.access_option);
  EXPECT_EQ(account_access_enabled(),
            c.builtin_servers && std::string_view(c.access_option) == "Y");

  auto session = std::make_shared<int>(7);
  std::weak_ptr<int> alive = session;
  // The move leaves the table with the last strong reference, so alive expires exactly when the
  // session is dropped.
  AddAccountAccessSessionForTesting({"peer-1", "acct", std::move(session)});
  // Read first and compared as differences, so the test needs no particular starting value.
  const std::uint64_t revocations = account_access_revocations();
  const std::uint64_t revision = account_access_revision();

  revoke_account_access_sessions(c.was_enabled);

  EXPECT_EQ(AccountAccessSessionCountForTesting(), c.revokes ? 0u : 1u);
  EXPECT_EQ(alive.expired(), c.revokes);
  EXPECT_EQ(account_access_revocations(), revocations + (c.revokes ? 1 : 0));
  EXPECT_EQ(account_access_revision(), revision + (c.revokes ? 1 : 0));
}

// LowerCaseCountsAsOff: "y" is not "Y", so access is off now, was_enabled is true, the session
// goes and both counters rise by 1. With was_enabled false, nothing moves even though access is
// off.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountAccessTest,
    ::testing::Values(RevokeCase{"StillOn", true, "Y", true, false},
                      RevokeCase{"LowerCaseCountsAsOff", true, "y", true, true},
                      RevokeCase{"SwitchedOff", true, "N", true, true},
                      RevokeCase{"OtherServersTurnItOff", false, "Y", true, true},
                      RevokeCase{"WasOffNeverTouches", true, "N", false, false},
                      RevokeCase{"WasOffOtherServers", false, "", false, false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// A plain test on the parameterised fixture, so GetParam must not be used here.
TEST_F(AccountAccessTest, ARevocationWakesAWaiter) {
  use_builtin_servers(true);
  config::override_options().set("corvend-account-access", "N");
  // Taken before the waiter starts, so a revocation that wins the race still differs from seen.
  const std::uint64_t seen = account_access_revision();
  auto waiter = std::async(std::launch::async, [seen] {
    return wait_account_access_revision(seen, std::chrono::seconds(10));
  });
  // The waiter may start before or after the revocation; either way it sees the new revision.
  revoke_account_access_sessions(true);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // No session was added here, so the revision advances even when there is nothing to drop.
  EXPECT_EQ(waiter.get(), seen + 1);
}

}  // namespace
}  // namespace corvend_remote::server::connection
