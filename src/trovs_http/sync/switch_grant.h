#pragma once

// Switch-grant registration: when a peer asks to switch sides, the one-time switch code is
// registered with our API server as a grant signed by the device key. The registration runs
// as a detached task on the caller's loop and reports only through the log.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvend_remote::trovs_http::sync {

// Starts register_switch_grant(code) detached on `executor` and returns at once. Call it
// from a task of that loop (the dispatcher's connection task). Never throws.
void spawn_switch_grant_registration(const boost::asio::any_io_executor& executor,
                                     std::string code);

// Registers the grant for `code`; the outcome is only logged. Never throws.
boost::asio::awaitable<void> register_switch_grant(std::string code);

// The process-wide server-sync flag; nothing in this system sets it, so it reads false.
bool server_sync_flag();

// Replaces the wall clock (milliseconds since the Unix epoch) for the grant's timestamp; an
// empty function restores the system clock.
void SetWallClockForTesting(std::function<std::int64_t()> now_ms);

}  // namespace corvend_remote::trovs_http::sync
