/*
 * Checks which rendezvous server is picked from the stored Config2 and how latency probes change
 * that record. The choice tests set up the whole record with remember() and then ask for the
 * current server or the list. The latency tests feed record_server_latency(), which keeps the
 * measured values and writes the fastest server into rendezvous_server, in memory and on disk. A
 * last test decides whether the stored options still point at the built-in servers.
 */
#include "libs/trov_common/src/config/servers.h"

#include <gtest/gtest.h>

#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::ConfigStoreTest;
using testing::inode_of;

using ServersTest = ConfigStoreTest;

// Replaces the entire record, so options from an earlier table row cannot carry over into the next
// one.
void remember(std::string server, std::int32_t serial = 0, OptionMap options = {}) {
  Config2 c;
  c.rendezvous_server = std::move(server);
  c.serial = serial;
  c.options = std::move(options);
  replace_config2(c);
}

// A custom server wins over both a remembered and a reported one, as the second row shows. Port
// 21116 is added where none is given, but "[::1]" stays as it is. The reported list counts only
// above serial 3; at serial 4, "x,a.b:1,c.d" gives "a.b:1", since "x" has no dot and is skipped.
TEST_F(ServersTest, CurrentServerChoice) {
  const std::string builtin = std::string(builtin_public_rendezvous_host());
  struct Case {
    const char* what;
    std::string custom;  // stored "custom-rendezvous-server"; empty for none
    std::string remembered;
    std::int32_t serial;
    std::string reported;
    std::string current;
  } cases[] = {
      {"nothing configured", "", "", 0, "", builtin + ":21116"},
      {"custom without port", "example.net", "r.net", 9, "a.b", "example.net:21116"},
      {"custom with port", "example.net:9", "", 0, "", "example.net:9"},
      {"IPv6 literal is left alone", "[::1]", "", 0, "", "[::1]"},
      {"remembered", "", "r.net", 0, "", "r.net:21116"},
      {"reported list after serial 3", "", "", 4, "x,a.b:1,c.d", "a.b:1"},
      {"reported list ignored at serial 3", "", "", 3, "a.b:1", builtin + ":21116"},
  };
  for (const Case& c : cases) {
    OptionMap options;
    // An empty text means that the option is absent, not that it is stored empty.
    if (!c.custom.empty()) options["custom-rendezvous-server"] = c.custom;
    if (!c.reported.empty()) options["rendezvous-servers"] = c.reported;
    remember(c.remembered, c.serial, options);
    EXPECT_EQ(current_rendezvous_server(), c.current) << c.what;
  }
}

// Reported entries without a dot are dropped, and the built-in host steps in when none remain.
// Entries are not trimmed, so " a.b " and "a.b" both stay. The custom value skips this filter:
// "mine" has no dot and is still returned.
TEST_F(ServersTest, ServerList) {
  const std::vector<std::string> builtin = {std::string(builtin_public_rendezvous_host())};
  struct Case {
    std::int32_t serial;
    OptionMap options;
    std::vector<std::string> list;
  } cases[] = {
      {0, {}, builtin},
      {9, {{"custom-rendezvous-server", "mine"}, {"rendezvous-servers", "a.b"}}, {"mine"}},
      {4, {{"rendezvous-servers", "a.b:1,local,c.d"}}, {"a.b:1", "c.d"}},
      {4, {{"rendezvous-servers", " a.b ,a.b,,x"}}, {" a.b ", "a.b"}},
      {4, {{"rendezvous-servers", "local,,nodot"}}, builtin},
      {3, {{"rendezvous-servers", "a.b"}}, builtin},
      {-1, {{"rendezvous-servers", "a.b"}}, builtin},
  };
  for (const Case& c : cases) {
    remember("", c.serial, c.options);
    EXPECT_EQ(rendezvous_server_list(), c.list) << c.serial;
  }
}

TEST_F(ServersTest, FastestPositiveLatencyBecomesTheRememberedServer) {
  log::CaptureForTesting capture;
  record_server_latency("a.net:21116", 900);
  EXPECT_EQ(config2_snapshot().rendezvous_server, "a.net:21116");
  EXPECT_EQ(capture.count("Update rendezvous_server in config to a.net:21116"), 1u);
  record_server_latency("b.net:21116", 300);
  EXPECT_EQ(config2_snapshot().rendezvous_server, "b.net:21116");
  // The logged table lists every server measured so far, not only the new one.
  EXPECT_EQ(capture.count("{\"a.net:21116\": 900, \"b.net:21116\": 300}"), 1u);
  EXPECT_EQ(load_config2_file().rendezvous_server, "b.net:21116");

  // A store replaces the file through a temporary one, which gives it a new inode, so an unchanged
  // inode shows that nothing was written.
  const ino_t written = inode_of(config2_path());
  record_server_latency("c.net:21116", 500);  // slower: nothing written
  record_server_latency("d.net:21116", -1);
  EXPECT_EQ(inode_of(config2_path()), written);
  // b.net goes from 300 to 1000, which leaves c.net's 500 as the smallest positive value, ahead of
  // a.net's 900. The -1 of d.net never competes.
  record_server_latency("b.net:21116", 1000);  // a re-measure replaces the earlier value
  EXPECT_EQ(config2_snapshot().rendezvous_server, "c.net:21116");
  EXPECT_EQ(highest_server_latency(), 1000);
  clear_server_latencies();
  EXPECT_EQ(highest_server_latency(), 0);
}

TEST_F(ServersTest, FailedProbesChangeNothing) {
  record_server_latency("a.net", -1);
  record_server_latency("b.net", -1);
  EXPECT_EQ(config2_snapshot().rendezvous_server, "");
  EXPECT_FALSE(std::filesystem::exists(config2_path()));
  // Failed probes are kept as -1, so "all failed" can be told from the 0 of an empty table.
  EXPECT_EQ(highest_server_latency(), -1);
}

TEST_F(ServersTest, ConcurrentProbesLeaveTheFastestRemembered) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. s0 has
    // the lowest latency, 100, so the result must be the same in whatever order the probes land.
    threads.emplace_back([t] { record_server_latency("s" + std::to_string(t) + ".net", 100 + t); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(config2_snapshot().rendezvous_server, "s0.net");
}

// Trailing slashes on the API address are ignored, but an empty address does not count as
// built-in. A given pair of host and key must match as well; without one, the stored options
// decide alone.
TEST_F(ServersTest, BuiltinServersTest) {
  const std::string api(builtin_api_server()), host(builtin_rendezvous_host()),
      key(builtin_server_key());
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string api_option, host_option, key_option;
    Pair pair;
    bool builtin;
  } cases[] = {
      {"all built-in", api, host, key, std::nullopt, true},
      {"trailing slashes", api + "//", host, key, std::nullopt, true},
      {"empty api", "", host, key, std::nullopt, false},
      {"other host", api, "rs.other.net", key, std::nullopt, false},
      {"case differs", api, host, key.substr(0, 43) + "x", std::nullopt, false},
      {"matching pair", api, host, key, Pair({host, key}), true},
      {"pair with other key", api, host, key, Pair({host, "other"}), false},
      {"pair with other host", api, host, key, Pair({"h", key}), false},
  };
  for (const Case& c : cases) {
    remember("", 0,
             {{"api-server", c.api_option},
              {"custom-rendezvous-server", c.host_option},
              {"key", c.key_option}});
    EXPECT_EQ(uses_builtin_servers(c.pair), c.builtin) << c.what;
  }
}

}  // namespace
}  // namespace trov_common::config
