/*
 * Finds the machine's public IPv6 address and keeps it in a process-wide cache.
 * discover_public_ipv6 claims the check in the cache, stores a local address if the routing probe
 * yields a public one, and starts stun_ipv6_race, whose winner replaces it. The race runs one
 * stun_query_ipv6 per server on the same loop and is decided by the first success, the last
 * failure or a time limit. The cache and the test settings are guarded by mutexes; the race and
 * task states have none and rely on staying on one single-threaded loop.
 */
#include "src/common/network_probes/ipv6_discovery.h"

#include <exception>
#include <mutex>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/webrtc/ice_servers.h"
#include "src/common/stun/stun_client.h"

namespace corvend_remote::common {

namespace asio = boost::asio;
using trov_common::Error;
using trov_common::Result;
using udp = asio::ip::udp;

// Shared by the ProbeTask and the completion handler of the race, so it survives whichever goes
// first. The timer serves as an event: it is cancelled to wake the joiner and not meant to expire.
struct ProbeTask::State {
  explicit State(const asio::any_io_executor& executor) : finished(executor) {}
  bool done = false;
  asio::steady_timer finished;
};

namespace {

constexpr char kLogTarget[] = "corvend_remote::common";

struct CacheEntry {
  std::mutex lock;
  Ipv6ProbeCache value;
};

// Allocated once and not destroyed, so a probe thread still running while the process exits does
// not touch a dead mutex.
CacheEntry& ipv6_probe_cache() {
  static CacheEntry* entry = new CacheEntry();
  return *entry;
}

struct SettingsOverride {
  std::mutex lock;
  std::optional<Ipv6ProbeSettings> value;
};

SettingsOverride& settings_override() {
  static SettingsOverride* o = new SettingsOverride();
  return *o;
}

Ipv6ProbeSettings current_settings() {
  SettingsOverride& o = settings_override();
  {
    // The lock covers only the copy of the override; the defaults are built after it is released.
    std::lock_guard guard(o.lock);
    if (o.value) return *o.value;
  }
  return default_ipv6_probe_settings();
}

Error from_code(const boost::system::error_code& ec) { return Error(ec.message(), ec.value()); }

std::string plain(const udp::endpoint& endpoint) {
  return endpoint.address().is_v6()
             ? bracketed(endpoint)
             : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Stores `address` as the check's result unless a newer check has started since.
void store_found(MonotonicTime start, const udp::endpoint& address) {
  CacheEntry& cache = ipv6_probe_cache();
  std::lock_guard guard(cache.lock);
  // The start time identifies the check. A slow race from an older check finds another value here
  // and its result is dropped; the same happens after the cache has been reset.
  if (cache.value.last_check_start == start) cache.value.found = address;
}

using QueryResult = Result<std::pair<std::string, udp::endpoint>>;

// Held by shared pointer in each query's handler, because cancelled queries can finish after
// stun_ipv6_race has returned. The signals vector must keep its size, since the queries are bound
// to slots of its elements.
struct Race {
  explicit Race(const asio::any_io_executor& executor, std::size_t count)
      : decided(executor), signals(count), pending(count) {}
  asio::steady_timer decided;
  std::vector<asio::cancellation_signal> signals;
  // Uses signals.size(), so it has to be declared after signals: members are initialized in
  // declaration order.
  std::vector<bool> running = std::vector<bool>(signals.size(), true);
  std::size_t pending;
  std::optional<std::pair<std::string, udp::endpoint>> winner;
  std::optional<Error> last_error;

  void cancel_running() {
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (running[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  }
};

}  // namespace

Ipv6ProbeSettings default_ipv6_probe_settings() {
  return Ipv6ProbeSettings{trov_common::webrtc::builtin_stun_servers().urls,
                           // A public resolver's address: only routed to, never sent to.
                           udp::endpoint(asio::ip::make_address_v6("2001:4860:4860::8888"), 53),
                           [] { return std::chrono::steady_clock::now(); }};
}

bool is_public_ipv6(const asio::ip::address& address) {
  if (!address.is_v6()) return false;
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  // The mask keeps the top three bits, so first bytes 0x20 to 0x3F pass. 0x26 & 0xE0 is 0x20 and
  // is accepted; a link-local 0xFE gives 0xE0 and is refused.
  return (bytes[0] & 0xE0) == 0x20 && !v6.is_unspecified() && !v6.is_loopback() && bytes[0] != 0xFF;
}

std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& server) {
  if (!server.empty() && server.front() == '[') {
    const auto close = server.find(']');
    // A bracketed host must be followed directly by a colon, and the size test comes first so that
    // the index stays in range. For "[a]:5", close is 2, the host is "a" and the port text starts
    // at index 4.
    if (close == std::string::npos || close + 1 >= server.size() || server[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair(server.substr(1, close - 1), server.substr(close + 2));
  }
  // Splits at the last colon, so "host:3478" gives "host" and "3478". The port is not checked:
  // "host:" yields an empty one.
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair(server.substr(0, colon), server.substr(colon + 1));
}

std::string bracketed(const udp::endpoint& endpoint) {
  return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
}

asio::awaitable<void> ProbeTask::join() {
  if (state_->done) co_return;
  // A new timer's expiry lies in the past and a wait on it would end at once, so it is moved to
  // the far future first. Setting the expiry also cancels pending waits, which allows only one
  // joiner at a time.
  state_->finished.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await state_->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool ProbeTask::done() const { return state_->done; }

void ipv6_probe_thread_main() noexcept { run_ipv6_discovery(); }

void run_ipv6_discovery() noexcept {
  try {
    asio::io_context io(1);
    asio::steady_timer reactor_now(io);  // builds the loop's reactor here, where failure is caught
    asio::co_spawn(
        io,
        []() -> asio::awaitable<void> {
          std::optional<ProbeTask> task = co_await discover_public_ipv6();
          if (task) co_await task->join();
        },
        [](std::exception_ptr) {});
    // Returns once the loop has no work left, so the race and its cancelled queries have finished
    // by then. An exception inside the coroutine goes to the empty handler above and is not logged
    // by the catch below.
    io.run();
  } catch (const std::exception& e) {
    LOG_ERROR(kLogTarget, "Failed to start network probe: {}", e.what());
  }
}

asio::awaitable<std::optional<ProbeTask>> discover_public_ipv6() {
  const Ipv6ProbeSettings settings = current_settings();
  const MonotonicTime now = settings.now();
  {
    CacheEntry& cache = ipv6_probe_cache();
    std::lock_guard guard(cache.lock);
    // A start time later than now also counts as too recent, which covers a replaced clock that
    // runs behind. With a last start at 100 s, a call at 159 s is refused and one at 160 s goes
    // ahead.
    if (const auto last = cache.value.last_check_start;
        last && (*last > now || now - *last < kIpv6CheckInterval)) {
      co_return std::nullopt;
    }
    // Claimed under the same lock as the test, so of two threads arriving together only one starts
    // a check. The old address is cleared at once, and readers see none until this check finds
    // one.
    cache.value.last_check_start = now;
    cache.value.found.reset();
  }

  const auto executor = co_await asio::this_coro::executor;
  {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v6(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    // Connecting a UDP socket sends no packet; it makes the system choose a route and with it the
    // source address, which local_endpoint then reports.
    if (!ec) socket.connect(settings.probe_target, ec);
    udp::endpoint local;
    if (!ec) local = socket.local_endpoint(ec);
    if (ec) {
      // A failed local probe is only logged; the STUN race below starts regardless.
      LOG_WARN(kLogTarget, "Failed to bind IPv6 socket: {}", ec.message());
    } else if (is_public_ipv6(local.address())) {
      // The port stored here belongs to a temporary socket that closes at the end of this block.
      store_found(now, local);
      LOG_DEBUG(kLogTarget, "Found public IPv6 address locally: {}", bracketed(local));
    }
  }

  auto state = std::make_shared<ProbeTask::State>(executor);
  asio::co_spawn(executor, stun_ipv6_race(now), [state](std::exception_ptr) {
    // Set before the wake-up, so a join that starts later sees it and returns without waiting. The
    // handler also runs when the race ends by an exception, so a joiner is still released.
    state->done = true;
    state->finished.cancel();
  });
  co_return ProbeTask(state);
}

asio::awaitable<void> stun_ipv6_race(MonotonicTime start) {
  std::vector<std::string> servers;
  // The loop's reference to a member of the returned temporary keeps the whole settings copy
  // alive. A helper returning a reference in between would lose that.
  for (const std::string& url : current_settings().stun_servers) {
    // Removes the five characters of the scheme: "stun:host:3478" becomes "host:3478". "stuns:"
    // and "turn:" entries do not match.
    if (url.rfind("stun:", 0) == 0) servers.push_back(url.substr(5));
  }
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor, servers.size());
  race->decided.expires_after(kStunRaceLimit);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    asio::co_spawn(executor, stun_query_ipv6(servers[i]),
                   asio::bind_cancellation_slot(race->signals[i].slot(),
                                                [race, i](std::exception_ptr, QueryResult result) {
                                                  // Marked as finished first, so cancel_running does
                                                  // not signal the query that has just won.
                                                  race->running[i] = false;
                                                  --race->pending;
                                                  // Answers and cancellations that arrive after the
                                                  // win are only counted.
                                                  if (race->winner) return;
                                                  if (result) {
                                                    race->winner = std::move(*result);
                                                    race->cancel_running();
                                                    race->decided.cancel();
                                                    return;
                                                  }
                                                  race->last_error = result.error();
                                                  // A failure wakes the race only when no query is
                                                  // left. With three servers, two failures leave
                                                  // pending at 1 and the wait goes on.
                                                  if (race->pending == 0) race->decided.cancel();
                                                }));
  }
  // Without servers no handler would ever cancel the timer, so the wait is skipped; pending is 0
  // and the "no STUN server" message follows.
  if (!servers.empty()) {
    boost::system::error_code ec;
    // The error code is ignored because expiry and cancellation both just end the wait; the race's
    // fields tell which outcome it was.
    co_await race->decided.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  if (race->winner) {
    store_found(start, race->winner->second);
    LOG_DEBUG(kLogTarget, "Found public IPv6 address via STUN server {}: {}", race->winner->first,
              bracketed(race->winner->second));
  } else if (race->pending == 0) {
    LOG_ERROR(kLogTarget, "Failed to get public IPv6 address: {}",
              race->last_error ? race->last_error->text() : std::string("no STUN server"));
  } else {
    // Stops the queries still running, so that the loop does not stay busy for them after the
    // limit.
    race->cancel_running();
    LOG_WARN(kLogTarget, "No STUN server answered for IPv6 within {}ms", kStunRaceLimit.count());
  }
}

// Takes the server by value, so the name lives in the coroutine's frame across its suspensions and
// can be moved into the result.
asio::awaitable<QueryResult> stun_query_ipv6(std::string server) {
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  // Opening and binding come before name resolution, so a host without IPv6 fails here without a
  // lookup.
  if (ec) co_return tl::unexpected(from_code(ec));

  const auto host_port = split_host_port(server);
  if (!host_port) {
    co_return trov_common::fail(
        fmt::format("Failed to resolve STUN ipv6 server address: {}", server));
  }
  udp::resolver resolver(executor);
  auto [resolve_ec, answers] = co_await resolver.async_resolve(host_port->first, host_port->second,
                                                               asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return tl::unexpected(from_code(resolve_ec));
  std::optional<udp::endpoint> target;
  // Takes the first IPv6 answer in the resolver's order; IPv4 answers are skipped because the
  // socket is IPv6.
  for (const auto& answer : answers) {
    if (answer.endpoint().address().is_v6()) {
      target = answer.endpoint();
      break;
    }
  }
  if (!target) {
    co_return trov_common::fail(
        fmt::format("Failed to resolve STUN ipv6 server address: {}", server));
  }
  Result<udp::endpoint> observed = co_await stun_binding(socket, *target);
  if (!observed) co_return tl::unexpected(observed.error());
  if (!observed->address().is_v6()) {
    co_return trov_common::fail(
        fmt::format("STUN server returned non-IPv6 address: {}", plain(*observed)));
  }
  co_return std::pair(std::move(server), *observed);
}

// The race reads the settings again after the local probe, so an override should stay in place
// until the check has ended.
void SetIpv6ProbeSettingsForTesting(std::optional<Ipv6ProbeSettings> settings) {
  SettingsOverride& o = settings_override();
  std::lock_guard guard(o.lock);
  o.value = std::move(settings);
}

Ipv6ProbeCache Ipv6ProbeCacheForTesting() {
  CacheEntry& cache = ipv6_probe_cache();
  std::lock_guard guard(cache.lock);
  return cache.value;
}

void ResetIpv6ProbeCacheForTesting() {
  CacheEntry& cache = ipv6_probe_cache();
  std::lock_guard guard(cache.lock);
  cache.value = {};
}

}  // namespace corvend_remote::common
