/*
 * Drives the NAT type test against scripted loopback servers and checks the stored type, addresses
 * and serial, the log lines and the retry pauses. A plan says how the fake server answers on its
 * port and on the port below; a test points the custom-rendezvous-server option at it, runs the
 * whole test or one probe, and compares the config with what the server recorded. Further cases
 * cover proxy and WebSocket settings, including those answered by an agent over IPC, restarts
 * after a mode change, and text helpers. Replaced hooks outlive a test unless TearDown resets
 * them.
 */
#include "src/common/network_probes/nat_test.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/proxy.h"
#include "libs/trov_common/src/paths/paths.h"
#include "libs/trov_common/src/socket_client/tcp_route.h"
#include "src/ipc/connection/connection.h"
#include "tests/common/network_probes/probe_test_env.h"
#include "tests/ipc/connection/ipc_test_util.h"
#include "tests/peers/probe_peers/probe_peers.h"

namespace corvend_remote::common {
namespace {

namespace asio = boost::asio;
namespace config = trov_common::config;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using trov_common::log::Level;

using trov_common::Result;

// Arguments ending in _a apply to the server's own port, those ending in _b to the port one below.
// "observed" reports the client port the server really sees, "port:5000" a fixed one. A server
// list starts with its serial: "9,a.example.net,b.example.net" is serial 9 with two hosts, and an
// empty string sends no list.
trov_test::NatServerPlan plan(std::string mode_a = "observed", std::string mode_b = "observed",
                              std::string servers_a = "", std::string servers_b = "") {
  trov_test::NatServerPlan p;
  p.mode_a = std::move(mode_a);
  p.mode_b = std::move(mode_b);
  p.servers_a = std::move(servers_a);
  p.servers_b = std::move(servers_b);
  return p;
}

class NatTest : public testing::ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    // A skip returns from SetUp here, so the settings below are not made, yet TearDown still runs
    // and resets them.
    REQUIRE_PRIVATE_NAMESPACES();
    // A main IPC channel of this test alone (no agent answers unless a test serves it).
    trov_common::paths::set_app_name_setting(fmt::format("h21n{}", ::getpid()));
    // Records each pause instead of waiting, so retries that would take minutes finish at once and
    // pauses_ holds the schedule.
    SetNatBackoffSleeperForTesting(
        [this](std::chrono::seconds pause) { pauses_.push_back(pause); });
  }
  void TearDown() override {
    testing::ip("addr del fd00::5/128 dev lo");  // cases may share one process
    // The sleeper captures this fixture; left installed, it would let a later test call into a
    // destroyed object.
    SetNatBackoffSleeperForTesting({});
    SetProbeThreadStarterForTesting({});
    trov_common::paths::set_app_name_setting(std::string(trov_common::paths::kBuiltinAppName));
    ProbeTest::TearDown();
  }

  void use_server(const std::string& address) {
    config::store_option("custom-rendezvous-server", address);
  }
  static std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  // Makes one attempt without retries and keeps the Result, so a test can tell an error from a
  // reply that settles nothing.
  Result<bool> probe_once() {
    asio::io_context io;
    auto future = asio::co_spawn(io, probe_nat_type(), asio::use_future);
    io.run();
    return future.get();
  }

  std::vector<std::chrono::seconds> pauses_;
};

TEST_F(NatTest, RealPortsFromOneLocalAddressAreAsymmetric) {
  trov_test::NatServer server(plan());
  ASSERT_NE(server.port(), 0);
  use_server(local(server.port()));
  // The serial travels with each probe, so the server has to record this 7 once per port.
  config::store_serial(7);
  run_nat_type_test();

  // Both probes leave from one local port and get the same number back, which counts as
  // ASYMMETRIC. For a server on 40001 the probes go to 40001 and then 40000.
  EXPECT_EQ(config::nat_type_value(), ASYMMETRIC);
  EXPECT_FALSE(NatTestRunningForTesting());
  EXPECT_EQ(config::option_value("local-ip-addr"), "127.0.0.1");
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].first, server.port());
  EXPECT_EQ(connections[1].first, server.port() - 1);
  EXPECT_EQ(connections[0].second, connections[1].second);  // one local port for both probes
  EXPECT_THAT(server.probes(),
              ElementsAre(std::pair<std::uint16_t, std::int32_t>(server.port(), 7),
                          std::pair<std::uint16_t, std::int32_t>(server.port() - 1, 7)));
  const std::string seen = std::to_string(connections[0].second);
  EXPECT_THAT(lines_at(Level::Debug),
              ElementsAre("Got nat response from " + local(server.port()) + ": port=" + seen,
                          "Got nat response from " + local(server.port() - 1) + ": port=" + seen));
  const auto info = lines_at(Level::Info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Testing nat ...");
  // Accepts only ms or µs, so a run of one second or more would fail here too.
  EXPECT_THAT(info[1], MatchesRegex("Tested nat type: ASYMMETRIC in [0-9.]+(ms|µs)"));
  EXPECT_THAT(pauses_, IsEmpty());
}

struct AddressFormCase {
  const char* name;
  std::string host;
  std::uint16_t fixed_port;  // 0: the server picks
  bool bare;                 // configure the host alone
  // The expected local-ip-addr, without brackets or port. On loopback it equals the host being
  // dialled.
  std::string local_ip;
};
// Without this overload gtest would print the case as raw bytes. It is found through the
// argument's type, so it has to stay in the same namespace as the struct.
void PrintTo(const AddressFormCase& c, std::ostream* os) { *os << c.name; }

class NatAddressFormTest : public NatTest, public ::testing::WithParamInterface<AddressFormCase> {};

TEST_P(NatAddressFormTest, ProbesTheServersPortAndThePortBelow) {
  // fd00::5 rather than ::1: the port shift reads only full-group IPv6 shapes as literals.
  if (GetParam().host == "fd00::5") {
    // nodad skips duplicate address detection, so the address can be bound at once instead of
    // staying tentative for a while.
    ASSERT_TRUE(testing::ip("addr add fd00::5/128 dev lo nodad"));
  }
  trov_test::NatServerPlan p = plan();
  p.host = GetParam().host;
  p.port = GetParam().fixed_port;
  trov_test::NatServer server(p);
  ASSERT_NE(server.port(), 0);
  const bool v6 = GetParam().host.find(':') != std::string::npos;
  // The brackets keep the colons of the address apart from the one before the port, as in
  // [fd00::5]:40001.
  const std::string host = v6 ? "[" + GetParam().host + "]" : GetParam().host;
  // A bare host carries no port, so the code under test has to supply the default. That is why
  // this case pins the server to 21116 and expects the second connection on 21115.
  use_server(GetParam().bare ? host : host + ":" + std::to_string(server.port()));
  run_nat_type_test();
  EXPECT_EQ(config::nat_type_value(), ASYMMETRIC);
  EXPECT_EQ(config::option_value("local-ip-addr"), GetParam().local_ip);
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].first, server.port());
  EXPECT_EQ(connections[1].first, server.port() - 1)
      << ::testing::PrintToString(probe_lines()) << ::testing::PrintToString(server.lines());
}

INSTANTIATE_TEST_SUITE_P(Forms, NatAddressFormTest,
                         ::testing::Values(AddressFormCase{"BareHostAtTheDefaultPort", "127.0.0.1",
                                                           21116, true, "127.0.0.1"},
                                           AddressFormCase{"BracketedIpv6WithPort", "fd00::5", 0,
                                                           false, "fd00::5"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The fixed replies 5000 and 5001 stand for a NAT that maps one local port differently for each
// destination; any difference between the two makes the type SYMMETRIC.
TEST_F(NatTest, UnequalReportedPortsAreSymmetric) {
  trov_test::NatServer server(plan("port:5000", "port:5001"));
  use_server(local(server.port()));
  run_nat_type_test();
  EXPECT_EQ(config::nat_type_value(), SYMMETRIC);
  EXPECT_THAT(lines_at(Level::Info), Contains(MatchesRegex("Tested nat type: SYMMETRIC in .*")));
}

// The first probe stores its local address, the server list and serial 9 before the second
// connection is refused, and that failure rolls nothing back.
TEST_F(NatTest, AClosedLowerPortFailsTheAttemptButKeepsWhatTheFirstProbeStored) {
  trov_test::NatServer server(plan("observed", "closed", "9,a.example.net,b.example.net"));
  use_server(local(server.port()));
  // A type from an earlier test: one failed attempt ends the test.
  config::store_nat_type(ASYMMETRIC);
  run_nat_type_test();
  EXPECT_THAT(lines_at(Level::Error),
              ElementsAre("test nat: Failed to connect to " + local(server.port() - 1)));
  EXPECT_EQ(config::option_value("local-ip-addr"), "127.0.0.1");
  EXPECT_EQ(config::option_value("rendezvous-servers"), "a.example.net,b.example.net");
  EXPECT_EQ(config::serial_value(), 9);
  EXPECT_EQ(config::nat_type_value(), ASYMMETRIC);
  // No pause, because a type was already known. With the type still unknown, the same failure
  // would lead to a pause and another attempt.
  EXPECT_THAT(pauses_, IsEmpty());
  EXPECT_FALSE(NatTestRunningForTesting());
}

// The first reply brings serial 5 with one host; the second then replaces both values with serial
// 6 and two hosts.
TEST_F(NatTest, EachServerListIsStoredInTurnSoTheSecondWins) {
  trov_test::NatServer server(plan("observed", "observed", "5,a.one.net", "6,b.one.net,b.two.net"));
  use_server(local(server.port()));
  run_nat_type_test();
  EXPECT_EQ(config::option_value("rendezvous-servers"), "b.one.net,b.two.net");
  EXPECT_EQ(config::serial_value(), 6);
  EXPECT_EQ(config::nat_type_value(), ASYMMETRIC);
}

TEST_F(NatTest, AServerThatNeverAnswersGivesNoReplyAfterTheTimeout) {
  // A listener that never accepts: the kernel completes the connection, nobody writes.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = local(listener.local_endpoint().port());
  // The outer optional is empty if no connection was made, the inner one if the connection stood
  // but no reply came, so the two outcomes stay apart. The lambda is passed uncalled so that
  // co_spawn keeps it, with its captured address, alive until the coroutine ends; passing the
  // awaitable of a temporary lambda would leave the capture dangling.
  auto done = asio::co_spawn(
      io,
      [address]() -> asio::awaitable<
                      std::optional<std::optional<trov_common::rendezvous::RendezvousPacket>>> {
        auto stream =
            co_await trov_common::socket_client::open_tcp_route(address, std::nullopt, 1000);
        if (!stream) co_return std::nullopt;
        co_return co_await read_reply_skipping_key_agreement(*stream, 200);
      },
      asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  io.run();
  const auto reply = done.get();
  ASSERT_TRUE(reply) << "no connection";
  EXPECT_FALSE(*reply);
  // The 200 ms limit given to the read must really elapse; the upper bound leaves room for a
  // loaded machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

struct ReplyCase {
  const char* name;
  std::string mode_a;
  // Whether the probe settles the type. False is still a successful Result, not an error.
  bool determined;
  // 2 means the first reply was accepted as one and the port below was tried as well.
  std::size_t connections;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class NatReplyTest : public NatTest, public ::testing::WithParamInterface<ReplyCase> {};

// One key agreement ahead of the reply is skipped, but a second in its place counts as no reply,
// so the attempt stops after one connection. A port of 0 or -5 is still a reply: the second probe
// is made, yet the type stays UNKNOWN_NAT.
TEST_P(NatReplyTest, OnlyANatProbeReplyWithAPortCounts) {
  trov_test::NatServer server(plan(GetParam().mode_a));
  use_server(local(server.port()));
  const Result<bool> result = probe_once();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, GetParam().determined);
  EXPECT_EQ(config::nat_type_value(), GetParam().determined ? ASYMMETRIC : UNKNOWN_NAT);
  // No reply on the first connection: the second probe is not made.
  EXPECT_EQ(server.connections().size(), GetParam().connections);
}

INSTANTIATE_TEST_SUITE_P(Replies, NatReplyTest,
                         ::testing::Values(ReplyCase{"KeyAgreementFirst", "ka-first", true, 2},
                                           ReplyCase{"TwoKeyAgreements", "ka-twice", false, 1},
                                           ReplyCase{"ClosedWithoutReply", "close", false, 1},
                                           ReplyCase{"PortZero", "port:0", false, 2},
                                           ReplyCase{"NegativePort", "port:-5", false, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(NatTest, PausesGrowToFiveMinutesAndStayThere) {
  use_server(local(trov_test::pick_free_port()));  // nothing listens: every attempt fails
  // Takes the place of the fixture's recorder. It is called in the middle of the outer run, while
  // that run still holds the guard.
  SetNatBackoffSleeperForTesting([this](std::chrono::seconds pause) {
    pauses_.push_back(pause);
    EXPECT_TRUE(NatTestRunningForTesting());
    run_nat_type_test();  // another mode change meanwhile: ends at once
    // Ends an otherwise endless loop: after the twelfth pause one more attempt fails, finds a type
    // stored and stops, which gives 13 errors for 12 pauses.
    if (pauses_.size() == 12) config::store_nat_type(SYMMETRIC);
  });
  run_nat_type_test();
  using std::chrono::seconds;
  // Each pause is twice the last plus one second, capped at 300: 1, 3, 7 and so on to 255, where
  // the next step would be 511.
  EXPECT_THAT(pauses_, ElementsAreArray({seconds(1), seconds(3), seconds(7), seconds(15),
                                         seconds(31), seconds(63), seconds(127), seconds(255),
                                         seconds(300), seconds(300), seconds(300), seconds(300)}));
  EXPECT_EQ(lines_at(Level::Error).size(), 13u);
  // The twelve nested calls add no line, so the guard turns them away before anything is logged.
  EXPECT_EQ(log_.count("Testing nat ..."), 13u);
  EXPECT_FALSE(NatTestRunningForTesting());
}

TEST_F(NatTest, TheGuardIsReleasedWhenTheTestThrows) {
  use_server(local(trov_test::pick_free_port()));
  // The exception leaves the retry loop from inside a pause, while the guard is held. If the guard
  // stayed set, later runs in this process would end at once.
  SetNatBackoffSleeperForTesting([](std::chrono::seconds) { throw std::runtime_error("boom"); });
  run_nat_type_test();
  EXPECT_FALSE(NatTestRunningForTesting());
  EXPECT_THAT(lines_at(Level::Error), Contains("Failed to start network probe: boom"));
}

// In the agent's pair the proxy comes first and the WebSocket setting second. Without a pair no
// agent is served, and the local settings alone decide.
struct IndirectCase {
  const char* name;
  bool proxy;
  std::string websocket;
  std::optional<ipc::SocksWsPair> agent;  // the agent's SocksWs answer
};
void PrintTo(const IndirectCase& c, std::ostream* os) { *os << c.name; }

// Serves one connection of `acceptor`: reads the request, answers SocksWs with `answer`.
asio::awaitable<void> answer_once(asio::local::stream_protocol::acceptor& acceptor,
                                  ipc::SocksWsPair answer, bool& asked) {
  // The acceptor and the flag are references used across suspensions, so both must outlive this
  // coroutine: the agent thread keeps the acceptor until run() returns, and the fixture joins that
  // thread before its members go.
  ipc::IpcConnection server(co_await acceptor.async_accept(asio::use_awaitable));
  auto request = co_await ipc::ipc_next(server);
  // The read can fail, and a successful read can hold no message, hence two checks before the
  // double dereference.
  if (request && *request) asked = std::holds_alternative<ipc::msg::SocksWs>(**request);
  // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
  const ipc::Data reply = ipc::msg::SocksWs{std::move(answer)};
  co_await ipc::ipc_send(server, reply);
  // Holds the connection open until reading fails, so the answer is not cut short by an early
  // close.
  while (co_await ipc::ipc_next(server)) {
  }
}

class NatIndirectTest : public NatTest, public ::testing::WithParamInterface<IndirectCase> {
 protected:
  // Answers one SocksWs request on the main channel from a thread of its own.
  void serve_agent(ipc::SocksWsPair answer) {
    const std::string path = trov_common::paths::ipc_socket_path("");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
    ::unlink(path.c_str());  // left by an earlier case of this process
    agent_ = std::thread([this, path, answer] {
      asio::io_context io;
      asio::local::stream_protocol::acceptor acceptor(io,
                                                      asio::local::stream_protocol::endpoint(path));
      // The acceptor's constructor has already bound and listened, so a client connecting from now
      // on is queued even before the accept starts. Signalling any earlier would let the test look
      // for a socket that is not there yet.
      ready_.set_value();
      asio::co_spawn(io, answer_once(acceptor, answer, asked_), asio::detached);
      io.run();
    });
    ready_.get_future().wait();
  }
  void TearDown() override {
    // The thread uses members of this fixture, so it has to end first. It ends only after a client
    // has connected and gone, so serve_agent belongs only in cases that make the request.
    if (agent_.joinable()) agent_.join();
    NatTest::TearDown();
  }
  std::thread agent_;
  // Good for one use: a second serve_agent in the same test would throw when it asks for the
  // future again.
  std::promise<void> ready_;
  bool asked_ = false;
};

TEST_P(NatIndirectTest, IsSymmetricAtOnceWithoutAConnection) {
  // A working server, so that a mistaken direct probe would get through and show up in its
  // connection list.
  trov_test::NatServer server(plan());
  use_server(local(server.port()));
  // The proxy address is the test server itself, so an attempt to go through the proxy would be
  // counted as well.
  if (GetParam().proxy)
    config::store_socks_proxy(config::Socks5Server{local(server.port()), "", ""});
  if (!GetParam().websocket.empty()) config::store_option("allow-websocket", GetParam().websocket);
  if (GetParam().agent) serve_agent(*GetParam().agent);
  run_nat_type_test();
  EXPECT_EQ(config::nat_type_value(), SYMMETRIC);
  EXPECT_THAT(server.connections(), IsEmpty());
  EXPECT_THAT(probe_lines(), IsEmpty());
  EXPECT_FALSE(NatTestRunningForTesting());
  if (GetParam().agent) {
    EXPECT_TRUE(asked_);
    // The agent's WebSocket answer is also written to the local option: "Y" in one case, empty in
    // the other.
    EXPECT_EQ(config::option_value("allow-websocket"), GetParam().agent->second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NatIndirectTest,
    ::testing::Values(
        IndirectCase{"Proxy", true, "", std::nullopt},
        IndirectCase{"WebSocketOnly", false, "Y", std::nullopt},
        IndirectCase{"AgentSaysWebSocket", false, "", ipc::SocksWsPair{std::nullopt, "Y"}},
        IndirectCase{"AgentSaysProxy", false, "",
                     ipc::SocksWsPair{config::Socks5Server{"127.0.0.1:9", "", ""}, ""}}),
    [](const auto& p) { return std::string(p.param.name); });

// The mode is direct when no proxy is set and the WebSocket option is not exactly "Y". Probes
// start only if that differs from was_direct, so going from proxy to WebSocket starts nothing.
struct ModeCase {
  bool was_direct;
  bool proxy;
  std::string websocket;
  bool starts;
};

class RetestTest : public NatTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RetestTest, StartsBothProbesOnlyWhenTheModeChanged) {
  int started = 0;
  // Counts the requests and drops the functions, so no probe runs. The two expected starts are the
  // NAT test and the IPv6 probe.
  SetProbeThreadStarterForTesting([&](std::function<void()>) {
    ++started;
    return trov_common::Status();
  });
  if (GetParam().proxy) config::store_socks_proxy(config::Socks5Server{"127.0.0.1:9", "", ""});
  config::store_option("allow-websocket", GetParam().websocket);
  retest_nat_on_mode_change(GetParam().was_direct);
  EXPECT_EQ(started, GetParam().starts ? 2 : 0);
}

// A lower-case "y" leaves the mode direct, so {true, false, "y"} starts nothing, while {false,
// false, ""} is a return from indirect to direct and starts both.
INSTANTIATE_TEST_SUITE_P(
    Modes, RetestTest,
    ::testing::Values(ModeCase{true, false, "", false}, ModeCase{true, false, "N", false},
                      ModeCase{true, false, "y", false}, ModeCase{true, true, "", true},
                      ModeCase{true, false, "Y", true}, ModeCase{true, true, "Y", true},
                      ModeCase{false, false, "", true}, ModeCase{false, true, "", false},
                      ModeCase{false, false, "Y", false}, ModeCase{false, true, "Y", false}));

TEST_F(NatTest, AProbeThreadThatCannotStartIsLogged) {
  SetProbeThreadStarterForTesting([](std::function<void()>) -> trov_common::Status {
    return trov_common::fail("Resource temporarily unavailable");
  });
  config::store_option("allow-websocket", "Y");
  retest_nat_on_mode_change(true);
  // Two lines, because a failed first start does not keep the second from being tried.
  EXPECT_EQ(log_.count("Failed to start network probe: Resource temporarily unavailable"), 2u);
}

TEST_F(NatTest, AModeChangeRunsBothProbesOnThreadsOfTheirOwn) {
  // With a proxy set, the NAT test ends as SYMMETRIC without connecting, so its thread needs no
  // server.
  config::store_socks_proxy(config::Socks5Server{"127.0.0.1:9", "", ""});
  retest_nat_on_mode_change(true);
  // One deadline shared by both waiting loops, so together they last about 10 s at most.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end &&
         (config::nat_type_value() != SYMMETRIC || !Ipv6ProbeCacheForTesting().last_check_start ||
          !log_.contains("Failed to get public IPv6 address"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop above may also have ended at the deadline, so its conditions are checked again here.
  EXPECT_EQ(config::nat_type_value(), SYMMETRIC);
  EXPECT_TRUE(log_.contains("Failed to get public IPv6 address: no STUN server"));
  // Let both threads finish before the fixture goes.
  while (std::chrono::steady_clock::now() < end && NatTestRunningForTesting()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// An empty handler rather than SIG_IGN, because an ignored signal would not interrupt the sleep at
// all.
void ignore_signal(int) {}

TEST(BackOffSleepTest, ASignalDoesNotShortenThePause) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  const auto start = std::chrono::steady_clock::now();
  std::thread sleeper([] { sleep_whole_seconds(std::chrono::seconds(1)); });
  // The signals arrive at about 150, 300 and 450 ms, all within the pause. A sleep that gave up on
  // the first one would let the join return at about 450 ms, well short of the 1000 checked below.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::pthread_kill(sleeper.native_handle(), SIGUSR1);
  }
  sleeper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ::sigaction(SIGUSR1, &previous, nullptr);
}

struct DurationCase {
  std::int64_t ns;
  const char* text;
};

class DurationTextTest : public ::testing::TestWithParam<DurationCase> {};

// The unit is the largest one the value fills at least once: 999,999 ns stays 999.999 in
// microseconds instead of being rounded up, and 1,000,000 ns becomes 1ms. Zero and negative values
// both read 0ns.
TEST_P(DurationTextTest, UsesTheLargestWholeUnitWithoutTrailingZeros) {
  EXPECT_EQ(duration_text(std::chrono::nanoseconds(GetParam().ns)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, DurationTextTest,
    ::testing::Values(DurationCase{1'203'400'000, "1.2034s"}, DurationCase{850'000'000, "850ms"},
                      DurationCase{12'500, "12.5\u00b5s"}, DurationCase{100, "100ns"},
                      DurationCase{1'000'000'000, "1s"}, DurationCase{1'000'001'000, "1.000001s"},
                      DurationCase{999'999, "999.999\u00b5s"}, DurationCase{1'000'000, "1ms"},
                      DurationCase{0, "0ns"}, DurationCase{-5, "0ns"}));

struct AddressCase {
  const char* in;
  const char* text;
};

class AddressTextTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTextTest, WritesTheCanonicalForm) {
  EXPECT_EQ(ip_address_text(asio::ip::make_address(GetParam().in)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressTextTest,
                         ::testing::Values(AddressCase{"127.0.0.1", "127.0.0.1"},
                                           AddressCase{"::1", "::1"}, AddressCase{"::", "::"},
                                           AddressCase{"2001:DB8::A", "2001:db8::a"},
                                           AddressCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                                           AddressCase{"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
                                           AddressCase{"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
                                           AddressCase{"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
                                           AddressCase{"::1.2.3.4", "::102:304"},
                                           AddressCase{"fe80::1", "fe80::1"},
                                           AddressCase{"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"}));

}  // namespace
}  // namespace corvend_remote::common
