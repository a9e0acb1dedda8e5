// The dispatcher's arms on an ordinary channel: replies, silence and effects per content form.

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/device_id.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/proxy.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/config/trusted_devices.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "libs/vexal/src/common/hwcodec.h"
#include "src/common/network_probes/nat_test.h"
#include "src/ipc/data/data_json.h"
#include "src/ipc/dispatch/arm_values.h"
#include "src/platform/current_username.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/connection/account_access.h"
#include "src/server/connection/session_lists.h"
#include "src/server/connection/switch_sides.h"
#include "src/ui_interface/options_snapshot.h"
#include "tests/e2e/harness/loopback.h"
#include "tests/ipc/dispatch/dispatch_test_env.h"

namespace corvend_remote::ipc {
namespace {

namespace config = trov_common::config;
namespace hwcodec = vexal::common::hwcodec;
namespace session = server::connection;
using trov_common::log::CaptureForTesting;

// Where this runs as root, nothing it starts can reach beyond loopback: the network probes and
// the grant registration aim at public hosts by default. Before main, so before any thread.
[[maybe_unused]] const bool kIsolated =
    ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && trov_e2e::bring_loopback_up();

// The request every case sends after its own: its answer shows the connection still serves.
const Data kProbe = Data(msg::Config{"probe", std::nullopt});
// Compares JSON text, as is done for the expected replies further down. The answer to the probe is
// the question itself, the name with no value, so a case whose own reply had that text would be
// mistaken for the probe.
bool is_probe_answer(const Data& d) { return data_to_json(d) == data_to_json(kProbe); }

// One row of the table. The test runs `prepare`, `reply`, the exchange and then `check`; `prepare`
// and `check` default to doing nothing, but `reply` has to be given, because calling an empty
// std::function throws.
struct ArmCase {
  // Also becomes the name of the generated test, so it has to be unique in the table and may hold
  // only letters, digits and underscores.
  const char* label;
  Data request;
  // The reply expected, computed after `prepare`; none: the arm stays silent.
  std::function<std::optional<Data>()> reply;
  // Puts options, counters or session lists in place through the same process-wide state that the
  // arm reads when the request arrives.
  std::function<void()> prepare = [] {};
  // Looks for effects that no reply shows, such as stored options, started probes or log lines. It
  // runs last and is skipped when a fatal check on the replies has failed.
  std::function<void(const CaptureForTesting&)> check = [](const CaptureForTesting&) {};
};

// Makes GoogleTest show the label of a failing case; the struct holds functions and would
// otherwise be printed as bytes.
void PrintTo(const ArmCase& c, std::ostream* os) { *os << c.label; }

// Delays building the message until the test asks for it. The table is evaluated before a fixture
// exists, while values such as the merged options or the device key pair have to be read from the
// environment the fixture and `prepare` have set up.
std::function<std::optional<Data>()> answers(std::function<Data()> make) {
  return [make] { return std::optional<Data>(make()); };
}
// Returns a function too, so that the test can call `reply` without first asking which sort of
// case it has.
std::function<std::optional<Data>()> silent() {
  return [] { return std::optional<Data>(); };
}

// Adds to the dispatch fixture the counting of probes and the clearing of process-wide state. The
// session lists, grants and codec settings outlive a fixture object, so what one case leaves
// behind would change the replies of the next. The TEST_F at the end shares this class and must
// not call GetParam, which works only inside a parameterised test.
class ArmTableTest : public testing::DispatchTest, public ::testing::WithParamInterface<ArmCase> {
 protected:
  // The base fixture goes first, and the thread starter is replaced before a request can be sent.
  // The replacement drops the function it is handed and returns a default Status.
  void SetUp() override {
    testing::DispatchTest::SetUp();
    // Probe threads are counted, never run.
    common::SetProbeThreadStarterForTesting([](std::function<void()>) -> trov_common::Status {
      ++probes_started();
      return {};
    });
    // The counter is a static and outlives the fixture object, so without this the exact counts of
    // 0 and 2 expected below would include starts from earlier cases in the same process.
    probes_started() = 0;
  }

 public:
  // Public because the `check` lambdas of the table stand outside the class. The local static
  // gives them and the capture-less starter lambda one shared counter.
  static int& probes_started() {
    static int count = 0;
    return count;
  }

 protected:
  // Clears what this class and its cases have set before the base fixture is torn down, the
  // reverse of the order in SetUp.
  void TearDown() override {
    common::SetProbeThreadStarterForTesting({});
    session::SetVideoConnectionsForTesting({});
    session::SetControlPermissionRecordsForTesting({});
    session::SetConnectionIdsForTesting({});
    // Some cases store into this counter directly or through a request; a leftover 1 would turn
    // the answer of HasNoActiveConnsWithoutSessions to false.
    session::controlling_session_count().store(0);
    session::ResetSwitchSidesForTesting();
    // HwCodecConfigUnsetAnswersEmpty depends on this, as a configuration stored by a neighbouring
    // case would be answered in place of the empty message.
    hwcodec::ResetHwcodecForTesting();
    testing::DispatchTest::TearDown();
  }
};

// Sends the case's request and then the probe over one connection and collects messages up to the
// probe's answer. Answers come in the order of the requests, so an arm that replies yields two
// messages and a silent one yields just the probe's. Silence is thus shown by what arrives next,
// without waiting for a timeout.
TEST_P(ArmTableTest, AnswersOnceOrStaysSilentAndKeepsServing) {
  const ArmCase& c = GetParam();
  c.prepare();
  // Taken before the request goes out, so it reflects the state `prepare` left and not a change
  // made by the arm itself.
  const std::optional<Data> want = c.reply();
  // Created after `prepare` and `reply` have run, so the log lines counted in `check` belong to
  // the exchange.
  CaptureForTesting capture;
  std::vector<Data> got;
  // The coroutine uses `c` and `got` by reference, and the checks below read `got` as soon as
  // client() returns, so client() has to run it to its end first.
  client([&](IpcConnection& conn) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await ipc_send(conn, c.request));
    // Goes out before a reply has been read, which places its answer behind whatever the arm
    // sends.
    EXPECT_TRUE(co_await ipc_send(conn, kProbe));
    // Two messages are the most a correct arm can cause. If it replied twice, the second reply
    // would take the probe's place and the check on got.back() would fail.
    for (int i = 0; i < 2; ++i) {
      // Three seconds are the limit for one message; the wait runs out only when an expected
      // answer is missing.
      auto next = co_await ipc_next_timeout(conn, std::chrono::seconds(3));
      // The result has two layers, and both must hold a value before the message can be taken out;
      // if either is empty, the reading ends with what has arrived so far.
      if (!next || !*next) break;
      got.push_back(std::move(**next));
      // For a silent arm the first message is already the probe's answer. Without this exit each
      // such case would wait out the time limit for a second message that never comes.
      if (is_probe_answer(got.back())) break;
    }
  });
  // Fatal, because got[0] and got.back() below are undefined on an empty vector.
  ASSERT_FALSE(got.empty());
  if (want) {
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(data_to_json(got[0]), data_to_json(*want));
  } else {
    // A second message here means that the arm spoke although it should have been silent; the text
    // printed is the first of the two, its reply.
    EXPECT_EQ(got.size(), 1u) << data_to_json(got[0]);
  }
  EXPECT_TRUE(is_probe_answer(got.back()));
  EXPECT_FALSE(ended_);
  // Comes after the probe's answer for a reason: a silent arm gives no sign of its own, and the
  // answer to the later request shows that the earlier one has been dealt with, so its effects can
  // be read now.
  c.check(capture);
}

// Fixes the other two fields, so cases differ in the proxy text alone and an expected value can be
// built by calling this again.
Socks5Server proxy(std::string url) { return Socks5Server{std::move(url), "u", "p"}; }

// Set-up and clearing run around each row, so rows don't depend on their order. Content often
// decides what a request means: Socks without a value asks and with one writes, while SocksWs,
// ConfirmedKey, HasNoActiveConns and VideoConnCount are answered when empty and ignored when they
// carry a value. NatType, ClickTime and MouseMoveTime are answered whatever they carry. An ignored
// request gets no error reply; the probe's answer is then the only message.
INSTANTIATE_TEST_SUITE_P(Arms, ArmTableTest,
                         ::
                             testing::
                                 Values(
                                     ArmCase{"OptionsPullAnswersTheMergedMap", Data(msg::Options{}),
                                             answers([] {
                                               // Evaluated after `prepare` has stored "lang", so
                                               // the expected map contains that entry along with
                                               // whatever else the merge yields.
                                               return Data(msg::Options{config::merged_options()});
                                             }),
                                             [] { config::store_option("lang", "de"); }},
                                     ArmCase{"OptionsWriteStoresAndAnswersEmpty",
                                             Data(msg::Options{
                                                 StringMap{{"lang", "fr"}, {"theme", "dark"}}}),
                                             answers([] { return Data(msg::Options{}); }), [] {},
                                             [](const CaptureForTesting&) {
                                               // Both entries have to arrive in the store, although
                                               // the reply is an empty message and doesn't list
                                               // them.
                                               EXPECT_EQ(config::option_value("lang"), "fr");
                                               EXPECT_EQ(config::option_value("theme"), "dark");
                                               // Neither option affects direct mode, so no probe
                                               // may start; the next case writes one that does.
                                               EXPECT_EQ(ArmTableTest::probes_started(), 0);
                                             }},
                                     ArmCase{
                                         "OptionsWriteLeavingDirectModeRetests",
                                         Data(msg::Options{StringMap{{"allow-websocket", "Y"}}}),
                                         answers([] { return Data(msg::Options{}); }), [] {},
                                         [](const CaptureForTesting&) {
                                           // Writing "Y" here ends direct mode, and one such
                                           // change starts two probe threads.
                                           EXPECT_EQ(ArmTableTest::probes_started(), 2);
                                         }},
                                     ArmCase{"TestRendezvousServerIsSilent",
                                             Data(msg::TestRendezvousServer{}), silent()},
                                     ArmCase{"SocksPullWithoutProxyAnswersNone", Data(msg::Socks{}),
                                             answers([] { return Data(msg::Socks{}); })},
                                     ArmCase{"SocksWriteStoresSilently",
                                             Data(msg::Socks{proxy("127.0.0.1:1080")}), silent(),
                                             [] {},
                                             [](const CaptureForTesting& log) {
                                               // Compares the whole setting, so the two fields
                                               // after the proxy text must have been stored as
                                               // well.
                                               EXPECT_EQ(config::socks_proxy_settings(),
                                                         proxy("127.0.0.1:1080"));
                                               // No longer direct: the probes start again.
                                               EXPECT_EQ(ArmTableTest::probes_started(), 2);
                                               // Counting instead of merely finding the line
                                               // catches a write that is carried out twice.
                                               EXPECT_EQ(log.count("socks updated"), 1u);
                                               // Storing a proxy raises the first flag of the pair;
                                               // clearing it, in the next case, raises the second.
                                               EXPECT_TRUE(
                                                   rendezvous_mediator::rendezvous_restart_flags()
                                                       .first);
                                             }},
                                     ArmCase{
                                         "SocksWithEmptyProxyTextClearsIt",
                                         Data(msg::Socks{proxy("")}), silent(),
                                         [] { config::store_socks_proxy(proxy("127.0.0.1:1080")); },
                                         [](const CaptureForTesting& log) {
                                           // An empty proxy text is a request to remove the proxy.
                                           // The whole setting becomes nullopt, even though "u"
                                           // and "p" came along with the empty text.
                                           EXPECT_EQ(config::socks_proxy_settings(), std::nullopt);
                                           // Returning to direct mode starts two probes just as
                                           // leaving it does. The store in `prepare` goes straight
                                           // to the configuration and adds nothing to this count.
                                           EXPECT_EQ(ArmTableTest::probes_started(),
                                                     2);  // direct again
                                           EXPECT_EQ(log.count("socks updated"), 1u);
                                           EXPECT_TRUE(
                                               rendezvous_mediator::rendezvous_restart_flags()
                                                   .second);
                                         }},
                                     ArmCase{"SocksWsPullAnswersProxyAndWebsocketOption",
                                             Data(msg::SocksWs{}), answers([] {
                                               // The reply joins two settings that are stored
                                               // separately: the proxy and the text of the
                                               // "allow-websocket" option.
                                               return Data(msg::SocksWs{
                                                   SocksWsPair{proxy("127.0.0.1:1080"), "Y"}});
                                             }),
                                             [] {
                                               // Both stores are needed to tell the two halves of
                                               // the pair apart from their unset values.
                                               config::store_socks_proxy(proxy("127.0.0.1:1080"));
                                               config::store_option("allow-websocket", "Y");
                                             }},
                                     ArmCase{"SocksWsWithContentIsIgnored",
                                             Data(msg::SocksWs{SocksWsPair{std::nullopt, "Y"}}),
                                             silent()},
                                     ArmCase{"NatTypeAnswersTheStoredValue", Data(msg::NatType{7}),
                                             answers([] { return Data(msg::NatType{2}); }),
                                             [] { config::store_nat_type(2); }},
                                     ArmCase{"OnlineStatusAnswersLatencyAndConfirmation",
                                             Data(msg::OnlineStatus{}),
                                             answers(
                                                 [] {
                                                   // The first value is the latency recorded for the
                                                   // server and the second the confirmation of the key;
                                                   // `prepare` sets both, so neither can pass by being
                                                   // a default.
                                                   return Data(msg::OnlineStatus{
                                                       OnlineStatusPair{1500, true}});
                                                 }),
                                             [] {
                                               // This is the one server recorded in the case, so
                                               // its latency is the one to be reported.
                                               config::record_server_latency("a.example:21116",
                                                                             1500);
                                               config::store_key_confirmed(true);
                                             }},
                                     ArmCase{"ConfirmedKeyUnconfirmedAnswersEmpty",
                                             Data(msg::ConfirmedKey{}),
                                             answers([] { return Data(msg::ConfirmedKey{}); })},
                                     ArmCase{"ConfirmedKeyAnswersThePair",
                                             Data(msg::ConfirmedKey{}),
                                             answers(
                                                 [] {
                                                   // The secret key goes first in the reply and the
                                                   // public key second; swapping them would still
                                                   // compile, as both are byte strings. The pair is
                                                   // sent only once the key is confirmed, which
                                                   // `prepare` sees to; the case before this one shows
                                                   // the empty answer without it.
                                                   auto pair = config::device_key_pair();
                                                   return Data(msg::ConfirmedKey{
                                                       BytePair{pair.secret_key, pair.public_key}});
                                                 }),
                                             [] { config::store_key_confirmed(true); }},
                                     ArmCase{"ConfirmedKeyWithContentIsIgnored",
                                             Data(msg::ConfirmedKey{BytePair{{1}, {2}}}), silent()},
                                     ArmCase{"SystemInfoNamesLogConfigAndUser",
                                             Data(msg::SystemInfo{"x"}),
                                             answers(
                                                 [] {
                                                   // The "x" in the request plays no part in the
                                                   // answer. Both paths and the user name depend on the
                                                   // machine and the test environment, so the expected
                                                   // text is put together from the same functions when
                                                   // the case runs.
                                                   return Data(msg::SystemInfo{
                                                       "log_path: " +
                                                       trov_common::paths::log_dir_path() +
                                                       ", config: " +
                                                       trov_common::paths::config_file_path("") +
                                                       ", username: " +
                                                       platform::current_username()});
                                                 })},
                                     ArmCase{"ClickTimeAnswersZero",
                                             Data(msg::ClickTime{5}), answers([] {
                                               // The 5 in the request tells an echo from the real
                                               // answer, which has to be 0.
                                               return Data(msg::ClickTime{0});
                                             })},
                                     ArmCase{"MouseMoveTimeAnswersZero",
                                             Data(msg::MouseMoveTime{5}), answers([] {
                                               // As with the click time, a reply that merely
                                               // returned the request would carry 5.
                                               return Data(msg::MouseMoveTime{0});
                                             })},
                                     ArmCase{
                                         "ControllingSessionCountIsStoredSilently",
                                         Data(msg::ControllingSessionCount{3}), silent(), [] {},
                                         [](const CaptureForTesting&) {
                                           // The arm sends nothing back, so the counter is the
                                           // only place where the 3 can be seen.
                                           EXPECT_EQ(session::controlling_session_count().load(),
                                                     3u);
                                           // The stored count feeds the question the next cases
                                           // ask: with 3 controlling sessions there are active
                                           // connections, even though no connection id has been
                                           // set.
                                           EXPECT_FALSE(session::has_no_active_connections());
                                         }},
                                     ArmCase{"HasNoActiveConnsWithoutSessions",
                                             Data(msg::HasNoActiveConns{}), answers([] {
                                               // True needs both sources to be empty: a count of 0
                                               // and no connection ids. Each of the next two cases
                                               // fills just one of them, so an arm that looked at
                                               // only one source would fail.
                                               return Data(msg::HasNoActiveConns{true});
                                             })},
                                     ArmCase{"HasNoActiveConnsWithAControllingSession",
                                             Data(msg::HasNoActiveConns{}), answers([] {
                                               // One controlling session is enough for false, with
                                               // the list of connection ids still empty.
                                               return Data(msg::HasNoActiveConns{false});
                                             }),
                                             [] { session::controlling_session_count().store(1); }},
                                     ArmCase{"HasNoActiveConnsWithAConnectionId",
                                             Data(msg::HasNoActiveConns{}), answers([] {
                                               // Here the count stays 0 and the single connection
                                               // id 4 makes the answer false.
                                               return Data(msg::HasNoActiveConns{false});
                                             }),
                                             [] { session::SetConnectionIdsForTesting({4}); }},
                                     ArmCase{"HasNoActiveConnsWithContentIsIgnored",
                                             Data(msg::HasNoActiveConns{true}), silent()},
                                     ArmCase{"VideoConnCountCountsEntriesWithTheFlagClear",
                                             Data(msg::VideoConnCount{}), answers([] {
                                               return Data(msg::VideoConnCount{2});
                                             }),
                                             [] {
                                               // Entries 1 and 3 have the flag clear and entry 2
                                               // has it set, so the expected count is 2 and not 3.
                                               session::SetVideoConnectionsForTesting(
                                                   {{1, false}, {2, true}, {3, false}});
                                             }},
                                     ArmCase{"VideoConnCountWithContentIsIgnored",
                                             Data(msg::VideoConnCount{4}), silent()},
                                     ArmCase{"RemoteModifyDeniedByOneSession",
                                             Data(msg::ControlPermissionsRemoteModify{true}),
                                             answers([] {
                                               // A refusal outweighs a permission: one record says
                                               // On, the other Off, and the answer is false. The
                                               // true sent in the request has no influence.
                                               return Data(
                                                   msg::ControlPermissionsRemoteModify{false});
                                             }),
                                             [] {
                                               session::SetControlPermissionRecordsForTesting(
                                                   {{1, session::RemoteModify::On},
                                                    {2, session::RemoteModify::Off}});
                                             }},
                                     ArmCase{"RemoteModifyUndecided",
                                             Data(msg::ControlPermissionsRemoteModify{}),
                                             answers([] {
                                               // With no records the reply carries no value at all,
                                               // which a caller can tell apart from a plain false.
                                               return Data(msg::ControlPermissionsRemoteModify{});
                                             })},
                                     ArmCase{"AccountAccessRevokeAcknowledgedIsIgnored",
                                             Data(msg::AccountAccessRevoke{true}), silent(),
                                             [] {
                                               config::store_option("corvend-account-access", "Y");
                                             },
                                             [](const CaptureForTesting&) {
                                               // True is what the arm itself sends as an
                                               // acknowledgement, as the next case shows. Receiving
                                               // it must neither cause a reply nor touch the
                                               // option, so the "Y" from `prepare` is still there.
                                               EXPECT_EQ(
                                                   config::option_value("corvend-account-access"),
                                                   "Y");
                                             }},
                                     ArmCase{"AccountAccessRevokeSwitchesItOff",
                                             Data(msg::AccountAccessRevoke{false}), answers([] {
                                               // The request carries false and the reply true, so
                                               // an echo of the request would fail.
                                               return Data(msg::AccountAccessRevoke{true});
                                             }),
                                             [] {
                                               config::store_option("corvend-account-access", "Y");
                                             },
                                             [](const CaptureForTesting&) {
                                               // The option is set to "N"; removing or emptying it
                                               // would not satisfy this check.
                                               EXPECT_EQ(
                                                   config::option_value("corvend-account-access"),
                                                   "N");
                                             }},
                                     ArmCase{"DeployedRequestsARendezvousRestart",
                                             Data(msg::Deployed{}), silent(), [] {},
                                             [](const CaptureForTesting& log) {
                                               // The same flag that a stored proxy raises. The log
                                               // line below has to appear exactly once, so one
                                               // message may not ask for two restarts.
                                               EXPECT_TRUE(
                                                   rendezvous_mediator::rendezvous_restart_flags()
                                                       .first);
                                               EXPECT_EQ(log.count("server restart"), 1u);
                                             }},
                                     ArmCase{"HwCodecConfigUnsetAnswersEmpty",
                                             Data(msg::HwCodecConfig{}),
                                             answers([] { return Data(msg::HwCodecConfig{}); })},
                                     ArmCase{
                                         "HwCodecConfigWriteIsStoredSilently",
                                         Data(msg::HwCodecConfig{
                                             R"({"signature":7,"ram_encode":[],"ram_decode":[]})"}),
                                         silent(), [] {},
                                         [](const CaptureForTesting&) {
                                           auto stored = hwcodec::hwcodec_config_if_set();
                                           // Fatal, because the next line dereferences the result,
                                           // which is empty as long as no configuration is stored.
                                           ASSERT_TRUE(stored);
                                           // Reading the 7 back from a field shows that the text
                                           // was parsed and not just kept as a string.
                                           EXPECT_EQ(stored->signature, 7u);
                                         }},
                                     ArmCase{
                                         "HwCodecConfigAnswersTheCompactJson",
                                         Data(msg::HwCodecConfig{}), answers([] {
                                           // The reply is written anew from the parsed
                                           // configuration and is not the stored text. The
                                           // "mc_name" given in `prepare` is gone, and
                                           // "ram_decode", which was left out there, appears as an
                                           // empty array. The comparison is on strings, so the
                                           // order of the keys and the absence of spaces count
                                           // too.
                                           return Data(msg::HwCodecConfig{
                                               R"({"signature":9,"ram_encode":[{"name":"h264_vt","format":"H264",)"
                                               R"("priority":1,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],)"
                                               R"("ram_decode":[]})"});
                                         }),
                                         [] {
                                           hwcodec::store_hwcodec_config(
                                               R"({"signature":9,"ram_encode":[{"name":"h264_vt","mc_name":"m",)"
                                               R"("format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}]})");
                                         }},
                                     ArmCase{"RemoveTrustedDevicesWithAnyBytesIsSilent",
                                             Data(msg::RemoveTrustedDevices{{{0xFF, 0x00}, {}}}),
                                             silent(), [] {},
                                             [](const CaptureForTesting&) {
                                               // The request holds two byte strings: FF 00, which
                                               // is not valid UTF-8, and an empty one. Neither is
                                               // in the list, and they must not break the
                                               // connection or leave an entry behind.
                                               EXPECT_TRUE(config::trusted_devices_list().empty());
                                             }},
                                     ArmCase{"ClearTrustedDevicesIsSilent",
                                             Data(msg::ClearTrustedDevices{}), silent(), [] {},
                                             [](const CaptureForTesting&) {
                                               // A cleared list reads back as an empty JSON array,
                                               // not as an empty string.
                                               EXPECT_EQ(config::trusted_devices_json(), "[]");
                                             }},
                                     ArmCase{"InstallOptionDoesNothing",
                                             Data(msg::InstallOption{StringPair{"lang", "fr"}}),
                                             silent(), [] {},
                                             [](const CaptureForTesting&) {
                                               // An option that isn't set reads as an empty string,
                                               // so this shows that "fr" was not stored. The same
                                               // name and value sent in an Options message would
                                               // have been.
                                               EXPECT_EQ(config::option_value("lang"), "");
                                             }},
                                     ArmCase{
                                         "SwitchSidesUuidNotAUuidAnswersFalse",
                                         Data(msg::SwitchSidesUuid{
                                             "not-a-uuid", "peer", SwitchUuidAction::Check, {}}),
                                         answers([] {
                                           // A text that isn't a UUID is no reason for silence:
                                           // the first three fields come back as they were sent,
                                           // with false as the result in the fourth.
                                           return Data(msg::SwitchSidesUuid{"not-a-uuid", "peer",
                                                                            SwitchUuidAction::Check,
                                                                            false});
                                         })},
                                     ArmCase{"SwitchSidesUuidConsumesAGrant",
                                             Data(msg::SwitchSidesUuid{
                                                 "0f1e2d3c-4b5a-4697-8877-665544332211",
                                                 "peer",
                                                 SwitchUuidAction::Consume,
                                                 {}}),
                                             answers([] {
                                               // The request leaves the fourth field empty and the
                                               // reply fills it with true. That field also
                                               // separates questions from answers, as a message
                                               // arriving with a result already in it is ignored
                                               // two cases from here.
                                               return Data(msg::SwitchSidesUuid{
                                                   "0f1e2d3c-4b5a-4697-8877-665544332211", "peer",
                                                   SwitchUuidAction::Consume, true});
                                             }),
                                             [] {
                                               // The grant needs the same peer name and the same
                                               // UUID as the request. The parsed UUID is
                                               // dereferenced without a test because the literal is
                                               // well formed.
                                               session::AddSwitchSidesGrantForTesting(
                                                   "peer",
                                                   *session::parse_switch_uuid(
                                                       "0f1e2d3c-4b5a-4697-8877-665544332211"),
                                                   session::SwitchClock::now());
                                             },
                                             [](const CaptureForTesting&) {
                                               // Consuming uses the grant up, so asking again for
                                               // the same UUID and peer finds nothing.
                                               // Result<bool>(false) is a call that succeeded with
                                               // the answer no; an error would not compare equal to
                                               // it.
                                               EXPECT_EQ(
                                                   session::check_switch_sides_uuid(
                                                       session::parse_switch_uuid(
                                                           "0f1e2d3c-4b5a-4697-8877-665544332211"),
                                                       session::SwitchSidesAction::Check, "peer"),
                                                   trov_common::Result<bool>(false));
                                             }},
                                     ArmCase{"SwitchSidesUuidWithAResultIsIgnored",
                                             Data(msg::SwitchSidesUuid{
                                                 "x", "peer", SwitchUuidAction::Check, true}),
                                             silent()},
                                     ArmCase{"WaylandTokenGetAnswersTheLanguageOverride",
                                             Data(msg::WaylandScreencastRestoreToken{
                                                 StringPair{"lang", "get"}}),
                                             answers([] {
                                               // The second string is a command in the request and
                                               // a value in the reply. The key "lang" isn't
                                               // answered with the raw local option: "pt" is stored
                                               // and "pt-br" comes back.
                                               return Data(msg::WaylandScreencastRestoreToken{
                                                   StringPair{"lang", "pt-br"}});
                                             }),
                                             [] { config::store_local_option("lang", "pt"); }},
                                     ArmCase{"WaylandTokenClearEmptiesTheLocalOption",
                                             Data(msg::WaylandScreencastRestoreToken{
                                                 StringPair{"token", "clear"}}),
                                             answers([] {
                                               // After "clear" the reply carries the value the key
                                               // now has, the empty string, and not the old "abc".
                                               return Data(msg::WaylandScreencastRestoreToken{
                                                   StringPair{"token", ""}});
                                             }),
                                             [] { config::store_local_option("token", "abc"); },
                                             [](const CaptureForTesting&) {
                                               EXPECT_EQ(config::local_option_value("token"), "");
                                             }},
                                     ArmCase{"WaylandTokenOtherCommandIsIgnored",
                                             Data(msg::WaylandScreencastRestoreToken{
                                                 StringPair{"token", "set"}}),
                                             silent(),
                                             [] { config::store_local_option("token", "abc"); },
                                             [](const CaptureForTesting&) {
                                               // "set" is not a command this arm acts on. The
                                               // request is dropped, and in particular the word
                                               // itself is not stored as the new value.
                                               EXPECT_EQ(config::local_option_value("token"),
                                                         "abc");
                                             }},
                                     ArmCase{"WaylandTokenAnyKeyFollowsTheWriterRules",
                                             Data(msg::WaylandScreencastRestoreToken{
                                                 StringPair{"", "clear"}}),
                                             answers([] {
                                               // An empty key is not refused; "clear" is answered
                                               // for it in the same form as for "token".
                                               return Data(msg::WaylandScreencastRestoreToken{
                                                   StringPair{"", ""}});
                                             })},
                                     ArmCase{"KindWithoutAnArmIsDropped", Data(msg::Login{}),
                                             silent()},
                                     ArmCase{"ConfigWriteOfAnUnknownNameIsDropped",
                                             Data(msg::Config{"nothing", "x"}), silent()},
                                     ArmCase{"ConfigWriteOfAReadOnlyNameIsDropped",
                                             Data(msg::Config{"fingerprint", "x"}), silent(), [] {},
                                             [](const CaptureForTesting& log) {
                                               // Silence alone can't tell a dropped write from a
                                               // stored one, so the missing log line is the sign
                                               // that nothing was updated.
                                               EXPECT_EQ(log.count("fingerprint updated"), 0u);
                                             }}),
                         [](const auto& p) { return std::string(p.param.label); });

// Follows one request from the reply to the recorded UUID and on to the registration that runs in
// the background. The replies are checked first because the registration is bound to fail here,
// and that failure, seen in the log, proves that it was started and where it was sent.
TEST_F(ArmTableTest, SwitchSidesRequestRecordsAFreshUuidAndAnswersIt) {
  // The grant registration it starts, and its fallback tunnel, go to a closed loopback port.
  config::store_option("api-server", "http://127.0.0.1:9");
  config::store_option("custom-rendezvous-server", "127.0.0.1:9");
  // Follows the two stores above, so that a snapshot taken earlier can't hide the new addresses
  // from the code that reads its options there.
  ui_interface::ResetOptionsSnapshotForTesting();
  // Created before the request, because the lines looked for at the end come from work that the
  // request sets off.
  CaptureForTesting log;
  auto got = ask(Data(msg::SwitchSidesRequest{"peer-9"}));
  // Fatal, and the optional is tested before the alternative: the std::get below throws if the
  // reply is of another kind.
  ASSERT_TRUE(got && std::holds_alternative<msg::SwitchSidesRequest>(*got));
  const std::string text = std::get<msg::SwitchSidesRequest>(*got).value;
  auto recorded = session::SwitchSidesRequestForTesting("peer-9");
  ASSERT_TRUE(recorded);
  // The record keeps the UUID in parsed form; written out again, it must equal the text the client
  // got, or the client would hold a UUID that no later check can match.
  EXPECT_EQ(session::switch_uuid_text(recorded->second), text);
  // 32 hexadecimal digits and 4 hyphens make 36 characters.
  EXPECT_EQ(text.size(), 36u);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it, and 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(text[14], '4');                                                       // version 4
  // Parsing and writing the text again brings it into its normal form, so equality shows that the
  // reply was in that form already.
  EXPECT_EQ(text, session::switch_uuid_text(*session::parse_switch_uuid(text)));  // lowercase
  auto again = ask(Data(msg::SwitchSidesRequest{"peer-9"}));
  ASSERT_TRUE(again);
  // The same peer gets a new UUID for each request instead of the one recorded before.
  EXPECT_NE(std::get<msg::SwitchSidesRequest>(*again).value, text);
  // The registration goes on after the reply, so the event loop has to be run for it to get
  // anywhere. The loop gives it slices of 20 ms, at most 250 of them or about 5 seconds, and ends
  // as soon as the failure is logged.
  for (int i = 0; i < 250 && !log.contains("Failed to register switch grant"); ++i) {
    io_->run_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(log.contains("Failed to register switch grant")) << "no registration was started";
  // The path is appended to the configured "api-server", which shows that the stored option was
  // used for the request.
  EXPECT_TRUE(log.contains("http://127.0.0.1:9/api/switch-grant"));
  // Both configured addresses are closed ports, so this is the moment when a fallback to the
  // built-in host would show in the log.
  EXPECT_FALSE(log.contains(config::builtin_public_rendezvous_host()));
  // Drops the snapshot with the loopback addresses, so that later tests in the same process don't
  // read them.
  ui_interface::ResetOptionsSnapshotForTesting();
}

}  // namespace
}  // namespace corvend_remote::ipc
