/*
 * Measures connection latency to rendezvous servers on real loopback TCP listeners and checks the
 * reported values, the server that ends up configured and what is left in the latency table. The
 * fixture stores a candidate list, drives the measuring coroutine on a local io_context and passes
 * each result both to a map for the assertions and to the config's table. Listeners have to exist
 * before the candidates are stored, because their ports are normally known only after the bind.
 */
#include "src/common/network_probes/latency_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"
#include "tests/common/network_probes/probe_test_env.h"
#include "tests/peers/net_peers/net_peers.h"

namespace corvend_remote::common {
namespace {

namespace asio = boost::asio;
namespace config = trov_common::config;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A TCP listener on 127.0.0.1 (port 0 unless given), closed by the destructor.
class Listener {
 public:
  explicit Listener(int backlog, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    socklen_t len = sizeof sa;
    // If one of the three calls fails, port_ stays 0. With port 0 requested, getsockname is what
    // reveals the port the kernel picked.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  // The join precedes closing fd_ because the accepting thread still uses that descriptor, whose
  // number could otherwise be reused under it.
  ~Listener() {
    if (filler_ >= 0) ::close(filler_);
    if (accepter_.joinable()) accepter_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Fills the accept queue with one finished connection and takes it out after `delay`; a SYN
  // that comes meanwhile is dropped and sent again by the client's kernel about 1 s later.
  void fill_queue_then_accept_after(std::chrono::milliseconds delay) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    // A failed ASSERT returns from this helper alone: the test body goes on, and accepter_ stays
    // unstarted, which the destructor's joinable check allows for.
    ASSERT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    accepter_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      const int accepted = ::accept(fd_, nullptr, nullptr);
      if (accepted >= 0) ::close(accepted);
    });
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
};

class LatencyTest : public testing::ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    REQUIRE_PRIVATE_NAMESPACES();
  }
  void use_candidates(const std::string& list) {
    config::store_serial(5);
    config::store_option("rendezvous-servers", list);
  }
  void measure() {
    asio::io_context io;
    auto done =
        asio::co_spawn(io, measure_server_latencies([this](std::string_view s, std::int64_t v) {
                         {
                           std::lock_guard guard(lock_);
                           seen_[std::string(s)] = v;
                         }
                         config::record_server_latency(s, v);
                       }),
                       asio::use_future);
    io.run();
    // Rethrows whatever the coroutine threw, so a failure inside it fails the test.
    done.get();
  }
  std::string configured_server() const {
    std::string server;
    config::read_config2([&](const config::Config2& c) { server = c.rendezvous_server; });
    return server;
  }

  std::mutex lock_;
  std::map<std::string, std::int64_t> seen_;
};

// A custom server outranks the two-entry list and leaves one candidate, so there is nothing to
// compare. The earlier value 5 must survive, since this path does not empty the table.
TEST_F(LatencyTest, ASingleCandidateMeasuresNothingAndLeavesTheTable) {
  Listener server(16);
  config::store_option("custom-rendezvous-server", server.address());
  use_candidates(server.address() + ",127.0.0.1:1");
  config::record_server_latency("earlier.example.net", 5);
  measure();
  EXPECT_THAT(seen_, IsEmpty());
  EXPECT_EQ(config::highest_server_latency(), 5);
}

TEST_F(LatencyTest, TheFastestServerIsConfiguredAndAFailureCountsMinusOne) {
  Listener fast(16);
  Listener slow(0);
  slow.fill_queue_then_accept_after(std::chrono::milliseconds(200));
  const std::string closed = "127.0.0.1:" + std::to_string(trov_test::pick_free_port());
  // The slow server comes first, so code that merely took the first entry would fail here.
  use_candidates(slow.address() + "," + fast.address() + "," + closed);
  measure();

  // Checked before the lookups, because operator[] would insert a missing address with the value
  // 0.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[closed], -1);
  EXPECT_GT(seen_[fast.address()], 0);
  EXPECT_LT(seen_[fast.address()], 100'000);
  // Values are in microseconds: the SYN resent after about 1 s gives roughly 1,000,000, and the
  // bound leaves a little slack.
  EXPECT_GE(seen_[slow.address()], 900'000);
  EXPECT_LT(seen_[slow.address()], 5'000'000);
  EXPECT_EQ(configured_server(), fast.address());
  EXPECT_EQ(log_.count("Update rendezvous_server in config to " + fast.address()), 1u);
  EXPECT_EQ(config::highest_server_latency(), 0);  // emptied at the end
}

TEST_F(LatencyTest, ABareHostIsProbedAtTheDefaultPortAndStoredBare) {
  Listener standard(16, kLatencyDefaultPort);
  ASSERT_EQ(standard.port(), kLatencyDefaultPort);
  // The second candidate is needed because a single one is not measured; nothing listens there, so
  // the bare host wins.
  use_candidates("127.0.0.1,127.0.0.1:" + std::to_string(trov_test::pick_free_port()));
  latency_test_thread_main();  // on this thread, to its end
  EXPECT_EQ(configured_server(), "127.0.0.1");
  EXPECT_EQ(config::highest_server_latency(), 0);
}

}  // namespace
}  // namespace corvend_remote::common
