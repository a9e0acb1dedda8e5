/*
 * Runs the switch grant registration against a local API server and checks what is sent, how
 * often, and what is logged. The fixture points the options at that server, fixes the wall clock
 * and captures the log. A test then sets the answers of the grant route, runs the registration to
 * its end, and reads back the recorded bodies and log lines. Bodies are also handed to an external
 * Python checker, so their form is judged by code other than the client's.
 */
#include "src/trovs_http/sync/switch_grant.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "src/ui_interface/options_snapshot.h"
#include "tests/libs/trov_common/config/config_test_env.h"
#include "tests/peers/api_server/api_server.h"
#include "tests/peers/net_peers/net_peers.h"
#include "tests/peers/rendezvous_peer/kex_server.h"
#include "tests/peers/rendezvous_peer/rendezvous_peer.h"

namespace corvend_remote::trovs_http::sync {
namespace {

namespace config = trov_common::config;

// Goes both to the registration and to the checker, which must work from the same code.
constexpr char kCode[] = "6f1d7c2a-3b4e-4f5a-9c8d-0e1f2a3b4c5d";

// The body as our API server's checker sees it: "ok" or what is wrong.
std::string server_check(const std::string& body) {
  // The public half of the device key pair held by the config library at this moment, so the body
  // must have been made under the same identity.
  const std::string public_key = config::base64_encode(config::device_key_pair().public_key);
  // Single quotes keep the JSON's double quotes intact for the shell, so none of the three values
  // may contain a single quote itself.
  const std::string command = std::string("/usr/bin/python3 ") + TROV_CHECK_SWITCH_GRANT_PY +
                              " '" + kCode + "' '" + public_key + "' '" + body + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "checker did not start";
  char line[256] = {};
  // Only the first line of standard output counts, cut at 255 characters. A checker that prints
  // nothing gives "", which fails the comparison with "ok".
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  std::string out = got ? line : "";
  // fgets keeps the newline, which would make "ok\n" differ from "ok".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Cuts out the text between the key and the next quote: a body ending in "timestamp":"17"} gives
// 17. The key is matched byte for byte, so a space after the colon counts as missing and gives "".
std::string timestamp_of(const std::string& body) {
  const std::string key = "\"timestamp\":\"";
  const std::size_t at = body.find(key);
  if (at == std::string::npos) return "";
  return body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}

// Adds a local API server, a fixed clock and a log capture to the identity store fixture. The base
// is set up first and torn down last, so options are changed only while it is in force.
class SwitchGrantTest : public config::testing::IdentityStoreTest {
 protected:
  void SetUp() override {
    IdentityStoreTest::SetUp();
    // A fatal failure here leaves SetUp at once, and GoogleTest then skips the test body.
    ASSERT_TRUE(api_.ok()) << api_.error();
    config::store_option("api-server", api_.url(""));
    // A tunnel fallback must stay on loopback: a closed port unless a test starts a server.
    config::store_option("custom-rendezvous-server",
                         "127.0.0.1:" + std::to_string(trov_test::pick_free_port()));
    // Follows the two stored options, so a snapshot held from earlier cannot carry old values into
    // the test.
    ui_interface::ResetOptionsSnapshotForTesting();
    // Milliseconds. The 999 at the end tells cutting from rounding: the expected second is
    // 1700000000, where rounding would give 1700000001.
    SetWallClockForTesting([] { return std::int64_t{1700000000999}; });
  }
  void TearDown() override {
    SetWallClockForTesting({});
    ui_interface::ResetOptionsSnapshotForTesting();
    IdentityStoreTest::TearDown();
  }

  // Spawns the registration as the dispatcher does and runs the loop until it ends.
  void register_grant() {
    // The spawn call gives back nothing to wait on. run() returns once the context has no work
    // left, so requests and log lines are complete when this method ends.
    boost::asio::io_context io;
    spawn_switch_grant_registration(io.get_executor(), kCode);
    io.run();
  }

  // Bodies in the order the server lists its requests. Other paths are left out, so the counts in
  // the tests are counts of grant attempts alone.
  std::vector<std::string> grant_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : api_.requests()) {
      if (r.path == "/api/switch-grant") out.push_back(r.body);
    }
    return out;
  }

  // Keeps only entries logged under the sync target, so lines from other parts of the client
  // cannot upset an exact comparison.
  std::vector<std::string> sync_lines() const {
    std::vector<std::string> out;
    for (const auto& e : log_.entries()) {
      if (e.target == "corvend_remote::trovs_http::sync") out.push_back(e.message);
    }
    return out;
  }

  trov_test::ApiServer api_;
  trov_common::log::CaptureForTesting log_;
};

// A grant accepted at the first attempt sends one request and logs nothing under the sync target.
TEST_F(SwitchGrantTest, AcceptedGrantPassesTheServersChecks) {
  api_.set_route("/api/switch-grant", R"({"status": 200, "body": "{\"accepted\":true}"})");
  register_grant();
  const auto bodies = grant_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(server_check(bodies[0]), "ok") << bodies[0];
  EXPECT_EQ(timestamp_of(bodies[0]), "1700000000");
  EXPECT_TRUE(sync_lines().empty()) << testing::PrintToString(sync_lines());
}

// A list of answers is used up in turn: refusal first, then acceptance. The time -5 shows that the
// server's value is sent back as it came, even when negative. The checker must accept the second
// body too, so the signature has to be made again for the new timestamp.
TEST_F(SwitchGrantTest, RefusedTimestampIsRetriedOnceWithTheServersTime) {
  api_.set_route("/api/switch-grant",
                 R"([{"status": 200, "body": "{\"accepted\":false,\"server_time\":-5}"},
                     {"status": 200, "body": "{\"accepted\":true}"}])");
  register_grant();
  const auto bodies = grant_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(timestamp_of(bodies[1]), "-5");
  EXPECT_EQ(server_check(bodies[1]), "ok") << bodies[1];
  EXPECT_EQ(sync_lines(),
            std::vector<std::string>{"Switch grant timestamp rejected, retrying with server time"});
}

// One server answer with the number of requests it should cause and the last line it should leave
// in the log.
struct AnswerCase {
  const char* name;
  std::string answer_json;
  std::size_t requests;
  std::string last_line;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class SwitchGrantAnswerTest : public SwitchGrantTest,
                              public testing::WithParamInterface<AnswerCase> {};

// Compares only the last line, because a case that retries logs the retry notice before its final
// failure.
TEST_P(SwitchGrantAnswerTest, EndsWithTheLine) {
  api_.set_route("/api/switch-grant", GetParam().answer_json);
  register_grant();
  EXPECT_EQ(grant_bodies().size(), GetParam().requests);
  const auto lines = sync_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), GetParam().last_line);
}

// A single object answers every request alike, so RefusedTwice sends two requests and then gives
// up. The times 12.5 and 9223372036854775808, one above the int64 maximum, cannot be used, so no
// retry follows. In FiveOhThreeHtml the fallback meets a closed port, and the error logged is the
// one from parsing the HTML.
INSTANTIATE_TEST_SUITE_P(
    Answers, SwitchGrantAnswerTest,
    testing::Values(
        AnswerCase{"RefusedTwice",
                   R"({"status": 200, "body": "{\"accepted\":false,\"server_time\":1234}"})", 2,
                   "Failed to register switch grant after retrying with server time"},
        AnswerCase{"FractionalServerTime",
                   R"({"status": 200, "body": "{\"accepted\":false,\"server_time\":12.5}"})", 1,
                   "Failed to register switch grant: rejected by server"},
        AnswerCase{"ServerTimeBeyondInt64",
                   R"({"status": 200, "body": "{\"accepted\":false,\"server_time\":9223372036854775808}"})",
                   1, "Failed to register switch grant: rejected by server"},
        AnswerCase{"AcceptedAsText", R"({"status": 200, "body": "{\"accepted\":\"yes\"}"})", 1,
                   "Failed to register switch grant: missing accepted response"},
        AnswerCase{"FiveOhThreeHtml", R"({"status": 503, "body": "<html>busy</html>"})", 1,
                   "Failed to register switch grant: invalid response: "
                   "syntax error, expected a value at offset 0"}),
    [](const testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.name); });

// The route is ready to accept, so an empty request list means that nothing was sent, not that
// something was refused.
TEST_F(SwitchGrantTest, NothingIsSentOrLoggedWithoutAnApiServer) {
  config::store_option("api-server", "");
  config::store_option("custom-rendezvous-server", "");
  ui_interface::ResetOptionsSnapshotForTesting();
  api_.set_route("/api/switch-grant", R"({"status": 200, "body": "{\"accepted\":true}"})");
  register_grant();
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_TRUE(sync_lines().empty());
}

// The direct request gets the 503 and the peer relays the second one to the same API server, whose
// port it is given. The "key" option must match the key the peer is started with.
TEST_F(SwitchGrantTest, GoesThroughTheTunnelAfterAFiveOhThree) {
  const std::string key_text = trov_test::kex_server_public_key_base64();
  std::vector<std::string> args = trov_test::kex_server_args();
  args.insert(args.end(), {"--kex", "1", "--signed-params", "--multi", "--api-port",
                           std::to_string(api_.port())});
  trov_test::RendezvousPeer peer(args);
  ASSERT_NE(peer.port(), 0);
  config::store_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(peer.port()));
  config::store_option("key", key_text);
  api_.set_route("/api/switch-grant", R"([{"status": 503, "body": "busy"},
                                          {"status": 200, "body": "{\"accepted\":true}"}])");
  register_grant();
  const auto bodies = grant_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The fallback sends the same body again, with no new timestamp or signature.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(server_check(bodies[1]), "ok");
  // Both requests end at the same API server, so only the peer's own output shows that the second
  // came through it.
  EXPECT_TRUE(peer.next_line_starting("relay POST /api/switch-grant ").has_value());
  EXPECT_TRUE(sync_lines().empty()) << testing::PrintToString(sync_lines());
}

}  // namespace
}  // namespace corvend_remote::trovs_http::sync
