#pragma once

// Fixture pieces of the network-probe tests: a private HOME and configuration, the IPv6
// check's settings pointed at loopback servers with a clock of the test's, and log capture.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "libs/trov_common/src/log/log.h"
#include "src/common/network_probes/ipv6_discovery.h"
#include "tests/common/network_probes/netns.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace corvend_remote::common::testing {

class ProbeTest : public trov_common::config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    ResetIpv6ProbeCacheForTesting();
    use_stun_servers({});
  }
  void TearDown() override {
    SetIpv6ProbeSettingsForTesting(std::nullopt);
    ResetIpv6ProbeCacheForTesting();
    ConfigStoreTest::TearDown();
  }

  // The IPv6 check asks `servers` ("host:port"), at the test's clock.
  void use_stun_servers(const std::vector<std::string>& servers) {
    Ipv6ProbeSettings settings = default_ipv6_probe_settings();
    settings.stun_servers.clear();
    for (const auto& s : servers) settings.stun_servers.push_back("stun:" + s);
    settings.now = [this] { return MonotonicTime(std::chrono::seconds(clock_.load())); };
    SetIpv6ProbeSettingsForTesting(settings);
  }

  std::vector<std::string> lines_at(trov_common::log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : log_.entries()) {
      if (e.level == level && e.target == "corvend_remote::common") out.push_back(e.message);
    }
    return out;
  }
  std::vector<std::string> probe_lines() const {
    std::vector<std::string> out;
    for (const auto& e : log_.entries()) {
      if (e.target == "corvend_remote::common") out.push_back(e.message);
    }
    return out;
  }

  std::atomic<long> clock_{1000};  // seconds on the check's monotonic clock
  trov_common::log::CaptureForTesting log_;
};

}  // namespace corvend_remote::common::testing
