#pragma once

// Public IPv6 discovery: the source address the system would use towards a public IPv6
// destination, then a race of STUN queries over IPv6 against the built-in STUN servers. The
// result goes into a process-wide cache entry and the log only. At most one check per 60
// seconds. Each check runs on the single-threaded loop of the thread that called it; the cache
// may be read from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::common {

using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kIpv6CheckInterval{60};
inline constexpr std::chrono::milliseconds kStunRaceLimit{5000};

struct Ipv6ProbeCache {
  std::optional<MonotonicTime> last_check_start;
  std::optional<boost::asio::ip::udp::endpoint> found;
};

// What a check depends on; production values by default.
struct Ipv6ProbeSettings {
  // "stun:host:port" URLs; entries of other schemes are skipped.
  std::vector<std::string> stun_servers;
  // The destination of the local routing probe (connected to, never sent to).
  boost::asio::ip::udp::endpoint probe_target;
  // The monotonic clock of the 60-second throttle.
  std::function<MonotonicTime()> now;
};
// The built-in STUN servers, [2001:4860:4860::8888]:53 and the steady clock.
Ipv6ProbeSettings default_ipv6_probe_settings();

// Whether an address is a public IPv6 address: in 2000::/3 and not ::, ::1 or multicast.
bool is_public_ipv6(const boost::asio::ip::address& address);

// Host and port of "host:port" or "[v6]:port"; none when there is no port.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& server);

// A started task; join() completes once it has ended (at once when it already has).
class ProbeTask {
 public:
  struct State;
  explicit ProbeTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  boost::asio::awaitable<void> join();
  bool done() const;

 private:
  std::shared_ptr<State> state_;
};

// The thread entry started on each change of connection mode.
void ipv6_probe_thread_main() noexcept;
// One check on a loop of its own, waited for to the end.
void run_ipv6_discovery() noexcept;
// Nothing when a check started less than 60 seconds ago; else the local probe, then the STUN
// race started on the current loop.
boost::asio::awaitable<std::optional<ProbeTask>> discover_public_ipv6();
// The race of the check that started at `start`; logs its outcome and fills the cache.
boost::asio::awaitable<void> stun_ipv6_race(MonotonicTime start);
// One server's answer: (server, observed IPv6 address) or an error.
boost::asio::awaitable<trov_common::Result<std::pair<std::string, boost::asio::ip::udp::endpoint>>>
stun_query_ipv6(std::string server);

// "[address]:port".
std::string bracketed(const boost::asio::ip::udp::endpoint& endpoint);

// Test hooks: replace the settings (none: the defaults again), read and empty the cache.
void SetIpv6ProbeSettingsForTesting(std::optional<Ipv6ProbeSettings> settings);
Ipv6ProbeCache Ipv6ProbeCacheForTesting();
void ResetIpv6ProbeCacheForTesting();

}  // namespace corvend_remote::common
