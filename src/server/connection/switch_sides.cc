/*
 * Keeps two tables keyed by peer id, one of requests and one of grants, each behind its own mutex
 * and holding the latest entry per peer. Recording a request does not create a grant, so it cannot
 * by itself make a check succeed. Expired grants are swept out when a check runs, not by a timer.
 */
#include "src/server/connection/switch_sides.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "libs/trov_common/src/uuid/uuid.h"

namespace corvend_remote::server::connection {
namespace {

struct Grant {
  SwitchClock::time_point granted_at;
  SwitchUuid uuid;
  // A used grant stays in the table, refused, until it expires or is replaced.
  bool used = false;
};

struct RequestTable {
  std::mutex lock;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::pair<SwitchClock::time_point, SwitchUuid>, std::less<>> entries;
};

struct GrantTable {
  std::mutex lock;
  std::map<std::string, Grant, std::less<>> entries;
};

RequestTable& request_table() {
  static RequestTable table;
  return table;
}

GrantTable& grant_table() {
  static GrantTable table;
  return table;
}

}  // namespace

trov_common::Result<SwitchUuid> parse_switch_uuid(std::string_view text) {
  if (auto parsed = trov_common::uuid::parse_uuid(text)) return *parsed;
  return trov_common::fail(fmt::format("invalid UUID: '{}'", text));
}

std::string switch_uuid_text(const SwitchUuid& u) { return trov_common::uuid::uuid_text(u); }

SwitchUuid new_switch_uuid() { return trov_common::uuid::new_uuid_v4(); }

void record_switch_sides_request(std::string peer_id, const SwitchUuid& uuid,
                                 SwitchClock::time_point now) {
  RequestTable& table = request_table();
  std::lock_guard guard(table.lock);
  table.entries.insert_or_assign(std::move(peer_id), std::pair{now, uuid});
}

trov_common::Result<bool> check_switch_sides_uuid(const trov_common::Result<SwitchUuid>& uuid,
                                                  SwitchSidesAction action,
                                                  std::string_view peer_id,
                                                  SwitchClock::time_point now) {
  // A parse error returns before the table is touched, so it neither sweeps nor uses up a grant.
  if (!uuid) return tl::unexpected(uuid.error());
  GrantTable& table = grant_table();
  std::lock_guard guard(table.lock);
  // Sweeps every peer's grants before the lookup, so an expired one cannot match. A grant given at
  // 100 s still counts at 109.9 s and is gone at 110 s.
  std::erase_if(table.entries, [&](const auto& entry) {
    // A grant time after now is kept.
    return now >= entry.second.granted_at && now - entry.second.granted_at >= kSwitchGrantLifetime;
  });
  auto it = table.entries.find(peer_id);
  // A mismatched UUID leaves the grant usable for the right one.
  if (it == table.entries.end() || it->second.uuid != *uuid || it->second.used) return false;
  // The test and this mark happen under one lock, so of two racing Consume calls only one gets
  // true. Check can be repeated freely.
  if (action == SwitchSidesAction::Consume) it->second.used = true;
  return true;
}

std::optional<std::pair<SwitchClock::time_point, SwitchUuid>> SwitchSidesRequestForTesting(
    std::string_view peer_id) {
  RequestTable& table = request_table();
  std::lock_guard guard(table.lock);
  auto it = table.entries.find(peer_id);
  if (it == table.entries.end()) return std::nullopt;
  return it->second;
}

void AddSwitchSidesGrantForTesting(std::string peer_id, const SwitchUuid& uuid,
                                   SwitchClock::time_point granted_at) {
  GrantTable& table = grant_table();
  std::lock_guard guard(table.lock);
  table.entries.insert_or_assign(std::move(peer_id), Grant{granted_at, uuid, false});
}

void ResetSwitchSidesForTesting() {
  {
    RequestTable& table = request_table();
    std::lock_guard guard(table.lock);
    table.entries.clear();
  }
  GrantTable& table = grant_table();
  std::lock_guard guard(table.lock);
  table.entries.clear();
}

}  // namespace corvend_remote::server::connection
