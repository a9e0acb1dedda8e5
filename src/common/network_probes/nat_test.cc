/*
 * Learns how the local NAT maps source ports by comparing the ports a rendezvous server reports
 * for two connections, and keeps trying in the background until a type is stored. A mode change
 * leads through retest_nat_on_mode_change and spawn_network_probes to run_nat_type_test, which
 * takes the process-wide running flag, asks the agent for its proxy settings, then runs each
 * probe_nat_type attempt on a short-lived loop. The type itself leaves through the config store,
 * not through a return value. Two replaceable hooks behind one mutex stand in for the thread start
 * and the back-off sleep, and the text helpers serve the log and the stored local address.
 */
#include "src/common/network_probes/nat_test.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/proxy.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/lib/address.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/socket_client/tcp_route.h"
#include "libs/trov_common/src/thread/thread.h"
#include "src/common/network_probes/ipv6_discovery.h"
#include "src/ipc/connection/client_queries.h"

namespace corvend_remote::common {

namespace asio = boost::asio;
namespace config = trov_common::config;
namespace rendezvous = trov_common::rendezvous;
namespace stream = trov_common::stream;
using trov_common::Result;
using trov_common::Status;

namespace {

constexpr char kLogTarget[] = "corvend_remote::common";

std::atomic<bool> NAT_TEST_RUNNING{false};

// Holds NAT_TEST_RUNNING from a won test-and-set to the end of the scope, however it ends.
class NatTestGuard {
 public:
  // exchange returns the old value, so when several threads arrive together exactly one reads
  // false and becomes the owner.
  NatTestGuard() : owned_(!NAT_TEST_RUNNING.exchange(true)) {}
  ~NatTestGuard() {
    // A guard that lost the race must leave the flag alone; clearing it would let another test
    // start beside the running one.
    if (owned_) NAT_TEST_RUNNING.store(false);
  }
  // A copy would clear the flag a second time, perhaps while a later test holds it.
  NatTestGuard(const NatTestGuard&) = delete;
  NatTestGuard& operator=(const NatTestGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  bool owned_;
};

struct Hooks {
  std::mutex lock;
  std::function<void(std::chrono::seconds)> sleeper;
  std::function<Status(std::function<void()>)> starter;
};

Hooks& hooks() {
  // Allocated once and not freed, because a detached probe thread may still reach back_off while
  // static objects are destroyed at exit.
  static Hooks* h = new Hooks();
  return *h;
}

void back_off(std::chrono::seconds pause) {
  std::function<void(std::chrono::seconds)> sleeper;
  {
    // The hook is copied out and called after the lock is released, so a sleeper that blocks does
    // not hold up whoever replaces the hooks.
    std::lock_guard guard(hooks().lock);
    sleeper = hooks().sleeper;
  }
  if (sleeper) {
    sleeper(pause);
  } else {
    sleep_whole_seconds(pause);
  }
}

void start_probe_thread(std::function<void()> body) {
  std::function<Status(std::function<void()>)> starter;
  {
    std::lock_guard guard(hooks().lock);
    starter = hooks().starter;
  }
  Status started =
      starter ? starter(std::move(body)) : trov_common::thread::spawn_detached(std::move(body));
  // A start failure arrives as a Status and goes no further than the log, so spawn_network_probes
  // still tries the other probe.
  if (!started) LOG_ERROR(kLogTarget, "Failed to start network probe: {}", started.error().text());
}

// Runs `operation` on a loop of its own to the end. Building the loop may throw.
template <class T>
T run_on_own_loop(asio::awaitable<T> operation) {
  asio::io_context io(1);
  // A timer makes the loop build its reactor now, so a loop that cannot be built (no
  // descriptors left) fails here rather than inside the operation.
  asio::steady_timer reactor_now(io);
  std::optional<T> result;
  // The handler drops the exception pointer, so a throwing operation would pass for an ordinary
  // value. The two coroutines run here, query_agent_settings and attempt, therefore catch
  // std::exception themselves.
  asio::co_spawn(io, std::move(operation),
                 [&result](std::exception_ptr, T value) { result = std::move(value); });
  io.run();
  if (!result) throw std::runtime_error("the probe ended without a result");
  return std::move(*result);
}

// The bool carries no information; run_on_own_loop needs some value to return. When the query
// fails, the test goes on with the settings config already holds.
asio::awaitable<bool> query_agent_settings() {
  try {
    co_await ipc::ipc_query_socks_ws();
  } catch (const std::exception& e) {
    LOG_IGNORED(kLogTarget, e.what());
  }
  co_return true;
}

// Turns an exception from the probe into an error Result, so the driver counts it as a failed
// attempt and may retry instead of ending.
asio::awaitable<Result<bool>> attempt() {
  try {
    co_return co_await probe_nat_type();
  } catch (const std::exception& e) {
    co_return trov_common::fail(e.what());
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// For 2001:db8:0:0:1:0:0:1 both zero runs have length 2; the first wins and the text is
// "2001:db8::1:0:0:1".
std::string hex_group_text(const std::array<unsigned, 8>& groups) {
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and a lone zero group stays "0".
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment covers the last group of the run, hence the minus one.
      i += best_length - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no further separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace

std::string nat_type_name(std::int32_t nat_type) {
  switch (nat_type) {
    case UNKNOWN_NAT:
      return "UNKNOWN_NAT";
    case ASYMMETRIC:
      return "ASYMMETRIC";
    case SYMMETRIC:
      return "SYMMETRIC";
    default:
      return std::to_string(nat_type);
  }
}

bool is_direct_mode() {
  return !config::socks_proxy_settings() && config::option_value("allow-websocket") != "Y";
}

void retest_nat_on_mode_change(bool was_direct) noexcept {
  try {
    if (is_direct_mode() != was_direct) spawn_network_probes();
  } catch (const std::exception& e) {
    LOG_ERROR(kLogTarget, "Failed to start network probe: {}", e.what());
  }
}

void spawn_network_probes() noexcept {
  try {
    start_probe_thread(ipv6_probe_thread_main);
    start_probe_thread(nat_probe_thread_main);
  } catch (const std::exception& e) {
    LOG_ERROR(kLogTarget, "Failed to start network probe: {}", e.what());
  }
}

void nat_probe_thread_main() noexcept { run_nat_type_test(); }

void run_nat_type_test() noexcept {
  // The guard spans the back-off sleeps as well, so a test started during a pause returns at once
  // and is not queued.
  NatTestGuard guard;
  if (!guard.owned()) return;
  try {
    // Must come before the proxy and WebSocket check below, so that the check follows the agent's
    // answer.
    run_on_own_loop(query_agent_settings());
    if (config::socks_proxy_settings() || config::option_value("allow-websocket") == "Y") {
      config::store_nat_type(SYMMETRIC);
      return;
    }
    std::chrono::seconds pause{0};
    for (;;) {
      Result<bool> result = run_on_own_loop(attempt());
      if (!result) {
        LOG_ERROR(kLogTarget, "test nat: {}", result.error().text());
      } else if (*result) {
        return;
      }
      // An earlier run may have left a type in config. Then a single failed or inconclusive
      // attempt ends the test and the old type stays; the loop goes on only while the type is
      // unknown.
      if (config::nat_type_value() != UNKNOWN_NAT) return;
      // Starting from 0 the pauses are 1, 3, 7, 15, 31, 63, 127 and 255 seconds, then 300 for
      // every later one.
      pause = next_nat_pause(pause);
      back_off(pause);
    }
  } catch (const std::exception& e) {
    // A loop that cannot be built (no descriptors left, out of memory) ends the test.
    LOG_ERROR(kLogTarget, "Failed to start network probe: {}", e.what());
  }
}

asio::awaitable<Result<bool>> probe_nat_type() {
  LOG_INFO(kLogTarget, "Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  // Read anew on each attempt, so a server changed during a back-off is used by the next attempt.
  const std::string address_a = config::current_rendezvous_server();
  // With port 21116 in address_a, address_b has port 21115.
  const std::string address_b = trov_common::lib::shift_port(address_a, -1);
  const auto probe =
      rendezvous::RendezvousPacket::of(rendezvous::NatProbe{config::serial_value(), {}});

  // Zero means that no port was reported; a type is stored only when both entries are at least 1.
  std::int32_t ports[2] = {0, 0};
  std::optional<trov_common::socket_client::SocketAddress> local;
  for (int i = 0; i < 2; ++i) {
    const std::string& address = i == 0 ? address_a : address_b;
    // Both probes leave from one local address and port, so the server sees how the NAT maps
    // one socket towards two destinations.
    Result<stream::NetStream> opened =
        co_await trov_common::socket_client::open_tcp_route(address, local, kNatProbeTimeoutMs);
    if (!opened) co_return tl::unexpected(opened.error());
    stream::NetStream& connection = *opened;
    if (i == 0) {
      // The first connection is opened without a local address, so the system picks the port; the
      // second one is then bound to the same address and port.
      local = stream::local_addr(connection);
      config::store_option("local-ip-addr", ip_address_text(local->address()));
    }
    Status sent = co_await stream::send_packet(connection, probe);
    if (!sent) co_return tl::unexpected(sent.error());
    std::optional<rendezvous::RendezvousPacket> reply =
        co_await read_reply_skipping_key_agreement(connection, std::nullopt);
    // A missing reply is not an error: the entry stays 0 and the attempt ends with false.
    if (!reply) break;
    if (const auto* answer = reply->get_if<rendezvous::NatProbeReply>()) {
      LOG_DEBUG(kLogTarget, "Got nat response from {}: port={}", address, answer->port);
      ports[i] = answer->port;
      // Both probes carry the serial read before the loop, so storing a new serial after the first
      // reply does not alter the second request.
      if (answer->server_list) {
        config::store_option("rendezvous-servers", join(answer->server_list->servers, ","));
        config::store_serial(answer->server_list->serial);
      }
    }
  }
  if (ports[0] >= 1 && ports[1] >= 1) {
    // Reported ports 40000 and 40000 give ASYMMETRIC, 40000 and 40001 give SYMMETRIC.
    const std::int32_t nat_type = ports[0] == ports[1] ? ASYMMETRIC : SYMMETRIC;
    config::store_nat_type(nat_type);
    LOG_INFO(kLogTarget, "Tested nat type: {} in {}", nat_type_name(nat_type),
             duration_text(std::chrono::steady_clock::now() - start));
    co_return true;
  }
  co_return false;
}

asio::awaitable<std::optional<rendezvous::RendezvousPacket>> read_reply_skipping_key_agreement(
    stream::NetStream& connection, std::optional<std::uint64_t> timeout_ms) {
  // The limit applies to each read, so with a skipped KeyAgreement the wait can reach twice this
  // value.
  const std::uint64_t limit = timeout_ms.value_or(kNatProbeTimeoutMs);
  for (int read = 0; read < 2; ++read) {
    trov_common::tcp::NextFrame frame = co_await stream::next_within(connection, limit);
    if (!frame || !*frame) co_return std::nullopt;
    Result<rendezvous::RendezvousPacket> packet = rendezvous::decode_rendezvous_packet(**frame);
    if (!packet) co_return std::nullopt;
    if (packet->get_if<rendezvous::KeyAgreement>()) continue;
    co_return std::move(*packet);
  }
  co_return std::nullopt;
}

void sleep_whole_seconds(std::chrono::seconds pause) {
  timespec request{static_cast<time_t>(pause.count()), 0};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

std::chrono::seconds next_nat_pause(std::chrono::seconds previous) {
  return std::min(previous * 2 + std::chrono::seconds(1), kNatMaxPause);
}

std::string duration_text(std::chrono::nanoseconds elapsed) {
  // Clamped before the cast, since a negative count would become a huge unsigned number.
  const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
  for (const Unit& unit : kUnits) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    // Padding to the unit's width keeps leading zeros: 1000050 ns is 1 ms and "000050", which
    // gives "1.00005ms".
    std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + unit.name;
  }
  return std::to_string(ns) + "ns";
}

std::string ip_address_text(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return "::ffff:" + asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  }
  const auto bytes = v6.to_bytes();
  std::array<unsigned, 8> groups{};
  // The bytes are in network order, so 0x20 and 0x01 form the group 0x2001.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1];
  return hex_group_text(groups);
}

void SetNatBackoffSleeperForTesting(std::function<void(std::chrono::seconds)> sleeper) {
  std::lock_guard guard(hooks().lock);
  hooks().sleeper = std::move(sleeper);
}

void SetProbeThreadStarterForTesting(std::function<Status(std::function<void()>)> starter) {
  std::lock_guard guard(hooks().lock);
  hooks().starter = std::move(starter);
}

bool NatTestRunningForTesting() { return NAT_TEST_RUNNING.load(); }

}  // namespace corvend_remote::common
