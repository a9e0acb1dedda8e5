/*
 * Holds admitted sessions in a mutex-guarded table and drops them all when account access has gone
 * from on to off. A revocation bumps an atomic counter, empties the table, then advances a
 * revision and wakes the threads waiting on it. That order means a waiter woken by the new
 * revision finds the revoked sessions already out of the table. The table and the revision have
 * separate locks, which are not held together.
 */
#include "src/server/connection/account_access.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"

namespace corvend_remote::server::connection {
namespace {

struct SessionTable {
  std::mutex lock;
  std::vector<AccountAccessSession> sessions;
};

SessionTable& session_table() {
  static SessionTable table;
  return table;
}

// One writer (the revocation), any number of waiters.
struct RevisionWatch {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t revision = 0;
};

RevisionWatch& revision_watch() {
  static RevisionWatch watch;
  return watch;
}

std::atomic<std::uint64_t> g_revocations{0};

}  // namespace

bool account_access_enabled() {
  return trov_common::config::uses_builtin_servers(std::nullopt) &&
         trov_common::config::uses_builtin_servers(std::nullopt) &&
         trov_common::config::option_value("corvend-account-access") == "Y";
}

void revoke_account_access_sessions(bool was_enabled) {
  // Only a change from on to off goes further; off to on, or no change, returns here.
  if (!was_enabled || account_access_enabled()) return;
  g_revocations.fetch_add(1, std::memory_order_acq_rel);
  std::vector<AccountAccessSession> dropped;
  {
    SessionTable& table = session_table();
    std::lock_guard guard(table.lock);
    // A session destructor that called back into this table would deadlock on the mutex if it ran
    // under the lock.
    dropped.swap(table.sessions);
  }
  // The sessions' handles are released here, outside the table's lock.
  dropped.clear();
  RevisionWatch& watch = revision_watch();
  {
    std::lock_guard guard(watch.lock);
    // Advanced under the lock, so a waiter between its test and its sleep cannot miss the wake-up.
    ++watch.revision;
  }
  watch.changed.notify_all();
}

std::uint64_t account_access_revocations() { return g_revocations.load(std::memory_order_acquire); }

std::uint64_t account_access_revision() {
  RevisionWatch& watch = revision_watch();
  std::lock_guard guard(watch.lock);
  return watch.revision;
}

std::uint64_t wait_account_access_revision(std::uint64_t seen, std::chrono::milliseconds timeout) {
  RevisionWatch& watch = revision_watch();
  std::unique_lock guard(watch.lock);
  // The condition is tested before sleeping, so a revision already past seen returns at once. With
  // seen at 3, a revocation returns 4 and a plain timeout returns 3.
  watch.changed.wait_for(guard, timeout, [&] { return watch.revision > seen; });
  return watch.revision;
}

void AddAccountAccessSessionForTesting(AccountAccessSession session) {
  SessionTable& table = session_table();
  std::lock_guard guard(table.lock);
  table.sessions.push_back(std::move(session));
}

std::size_t AccountAccessSessionCountForTesting() {
  SessionTable& table = session_table();
  std::lock_guard guard(table.lock);
  return table.sessions.size();
}

void ResetAccountAccessForTesting() {
  SessionTable& table = session_table();
  std::lock_guard guard(table.lock);
  table.sessions.clear();
}

}  // namespace corvend_remote::server::connection
