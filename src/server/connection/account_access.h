#pragma once

// Sessions admitted through account access, and their revocation when account access is
// switched off. Any thread may call these.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace corvend_remote::server::connection {

// One session admitted through account access; the handle keeps its session alive.
struct AccountAccessSession {
  std::string peer_id;
  std::string account_id;
  std::shared_ptr<void> session;
};

// Whether the built-in servers are in use (checked twice, both must hold) and option
// "corvend-account-access" is exactly "Y".
bool account_access_enabled();

// When `was_enabled` and account access is now off: counts one revocation, empties the
// session table and advances the revision, waking its waiters. Otherwise does nothing.
void revoke_account_access_sessions(bool was_enabled);

// How many revocations happened since start.
std::uint64_t account_access_revocations();

// The revision advanced by every revocation; 0 at start.
std::uint64_t account_access_revision();

// Waits until the revision is past `seen` or `timeout` passes; returns the revision then.
std::uint64_t wait_account_access_revision(std::uint64_t seen, std::chrono::milliseconds timeout);

void AddAccountAccessSessionForTesting(AccountAccessSession session);
std::size_t AccountAccessSessionCountForTesting();
// Empties the table; the counter and revision are left as they are.
void ResetAccountAccessForTesting();

}  // namespace corvend_remote::server::connection
