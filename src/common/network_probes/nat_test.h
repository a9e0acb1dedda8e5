#pragma once

// The NAT-type test: two TCP connections from one local address and port, to the rendezvous
// server's port and the port below it, each asking the server which source port it saw.
// Equal ports are stored as ASYMMETRIC, different ones as SYMMETRIC; a proxy or WebSocket-only
// set-up is SYMMETRIC at once. Started with the IPv6 discovery on every switch between direct
// and indirect connection mode; only one test runs at a time, retrying with growing pauses
// until a type is known. Each attempt runs on a loop of its own on the test's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"
#include "libs/trov_common/src/stream/net_stream.h"

namespace corvend_remote::common {

inline constexpr std::int32_t UNKNOWN_NAT = 0;
inline constexpr std::int32_t ASYMMETRIC = 1;
inline constexpr std::int32_t SYMMETRIC = 2;

inline constexpr std::uint64_t kNatProbeTimeoutMs = 18000;
inline constexpr std::chrono::seconds kNatMaxPause{300};

// "UNKNOWN_NAT", "ASYMMETRIC", "SYMMETRIC" (other values: their decimal text).
std::string nat_type_name(std::int32_t nat_type);

// No proxy configured and "allow-websocket" not exactly "Y".
bool is_direct_mode();

// Called by the IPC dispatcher with the direct state from before a change: starts the probes
// when the state changed. Runs on the IPC loop; never blocks on the network.
void retest_nat_on_mode_change(bool was_direct) noexcept;
// Starts the IPv6 discovery and the NAT test on two detached, unnamed threads. A thread that
// cannot be started is logged at error level and skipped.
void spawn_network_probes() noexcept;
void nat_probe_thread_main() noexcept;

// The driver: the guard, the agent's proxy settings, then attempts until a type is known.
void run_nat_type_test() noexcept;
// One measurement: true when the type was found and stored, false when not, or the error of
// a failed connect or send.
boost::asio::awaitable<trov_common::Result<bool>> probe_nat_type();
// The next packet, skipping one leading KeyAgreement; none on time-out (18000 ms by default),
// end, read error, undecodable bytes or a second KeyAgreement.
boost::asio::awaitable<std::optional<trov_common::rendezvous::RendezvousPacket>>
read_reply_skipping_key_agreement(trov_common::stream::NetStream& stream,
                                  std::optional<std::uint64_t> timeout_ms);

// The pause before the attempt after one that slept `previous`: min(2 * previous + 1, 300 s).
std::chrono::seconds next_nat_pause(std::chrono::seconds previous);
// The back-off sleep: `pause`, resumed for the remaining time when a signal interrupts it.
void sleep_whole_seconds(std::chrono::seconds pause);
// An elapsed time in the largest unit of s, ms, µs and ns under which it is at least 1, with
// the fraction's trailing zeros dropped ("1.2034s", "850ms"); negative times read as 0.
std::string duration_text(std::chrono::nanoseconds elapsed);
// Dotted decimal for IPv4; RFC 5952 for IPv6, with mixed notation for IPv4-mapped addresses.
std::string ip_address_text(const boost::asio::ip::address& address);

// Test hooks (none: the production behaviour again): the back-off sleep, and how a probe
// thread is started.
void SetNatBackoffSleeperForTesting(std::function<void(std::chrono::seconds)> sleeper);
void SetProbeThreadStarterForTesting(
    std::function<trov_common::Status(std::function<void()>)> starter);
// Whether a NAT test holds the guard now.
bool NatTestRunningForTesting();

}  // namespace corvend_remote::common
