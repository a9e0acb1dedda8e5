#include "src/server/connection/switch_sides.h"

#include <sodium.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace corvend_remote::server::connection {
namespace {

struct Grant {
  SwitchClock::time_point granted_at;
  SwitchUuid uuid;
  bool used = false;
};

struct RequestTable {
  std::mutex lock;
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

trov_common::Result<SwitchUuid> uuid_error(std::string_view text) {
  return trov_common::fail(fmt::format("invalid UUID: '{}'", text));
}

}  // namespace

trov_common::Result<SwitchUuid> parse_switch_uuid(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) return uuid_error(text);
  SwitchUuid out{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') return uuid_error(text);
      continue;
    }
    const int v = hex_digit(body[i]);
    if (v < 0) return uuid_error(text);
    std::uint8_t& byte = out[digits / 2];
    byte = static_cast<std::uint8_t>(digits % 2 == 0 ? v << 4 : byte | v);
    ++digits;
  }
  return out;
}

std::string switch_uuid_text(const SwitchUuid& u) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
      u[15]);
}

SwitchUuid new_switch_uuid() {
  SwitchUuid u{};
  randombytes_buf(u.data(), u.size());
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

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
  if (!uuid) return tl::unexpected(uuid.error());
  GrantTable& table = grant_table();
  std::lock_guard guard(table.lock);
  std::erase_if(table.entries, [&](const auto& entry) {
    // A grant time after now is kept.
    return now >= entry.second.granted_at && now - entry.second.granted_at >= kSwitchGrantLifetime;
  });
  auto it = table.entries.find(peer_id);
  if (it == table.entries.end() || it->second.uuid != *uuid || it->second.used) return false;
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
