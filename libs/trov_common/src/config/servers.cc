/*
 * Picks the rendezvous server to use and keeps the remembered one in Config2 pointed at the
 * fastest server measured. Each latency report goes into a process-wide table behind one mutex,
 * and the table is then scanned for the best entry, which is written to Config2.
 * current_rendezvous_server later reads it back, unless a custom server is set. The Config2 update
 * may take the table's mutex inside its callback, so no function here enters Config2 while holding
 * that mutex.
 */
#include "libs/trov_common/src/config/servers.h"

#include <map>
#include <mutex>

#include "libs/trov_common/src/config/builtin_servers.h"
#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"

namespace trov_common::config {
namespace {

constexpr char kLogTarget[] = "trov_common::config";

struct Latencies {
  std::mutex lock;
  std::map<std::string, std::int64_t> table;
};

// Allocated once on first use and never destroyed, so threads still running at process exit can
// use the table.
Latencies& latencies() {
  static Latencies* l = new Latencies();
  return *l;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Escapes only quotes and backslashes, so a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// {"server": latency, ...}
std::string latency_table_text() {
  // Takes the latency lock itself, so the caller must not hold it: std::mutex is not recursive.
  Latencies& l = latencies();
  std::lock_guard guard(l.lock);
  std::string out = "{";
  for (const auto& [server, latency] : l.table) {
    if (out.size() > 1) out += ", ";
    out += quoted(server) + ": " + std::to_string(latency);
  }
  return out + "}";
}

}  // namespace

// Falls through three sources: the custom option, the server remembered in Config2, then the first
// candidate. A result with no colon gets the default port, so "host" becomes "host:21116".
std::string current_rendezvous_server() {
  std::string server = option_value("custom-rendezvous-server");
  if (server.empty()) read_config2([&](const Config2& c) { server = c.rendezvous_server; });
  // front() needs a non-empty list, which rendezvous_server_list guarantees by ending with the
  // built-in host.
  if (server.empty()) server = rendezvous_server_list().front();
  if (server.find(':') == std::string::npos) server += ":" + std::to_string(kDefaultRendezvousPort);
  return server;
}

std::vector<std::string> rendezvous_server_list() {
  std::string custom = option_value("custom-rendezvous-server");
  if (!custom.empty()) return {custom};
  std::int32_t serial = 0;
  read_config2([&](const Config2& c) { serial = c.serial; });
  if (serial > 3) {
    std::vector<std::string> list;
    std::string reported = option_value("rendezvous-servers");
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = reported.find(',', start);
      // With no further comma the count is npos, so substr takes the rest of the text.
      std::string piece =
          reported.substr(start, comma == std::string::npos ? comma : comma - start);
      // Pieces without a dot are dropped, empty ones included: "a.b,,c,d.e" gives "a.b" and "d.e".
      if (piece.find('.') != std::string::npos) list.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!list.empty()) return list;
  }
  return {std::string(builtin::kPublicRendezvousHost)};
}

// Only the measurements go; the server remembered in Config2 stays.
void clear_server_latencies() {
  std::lock_guard guard(latencies().lock);
  latencies().table.clear();
}

void record_server_latency(std::string_view server, std::int64_t latency) {
  Latencies& l = latencies();
  {
    std::lock_guard guard(l.lock);
    l.table[std::string(server)] = latency;
  }
  std::optional<std::string> best;
  {
    // The scan has its own scope so the lock is free again before update_config2, whose callback
    // locks it for the dump.
    std::lock_guard guard(l.lock);
    std::int64_t best_latency = 0;
    for (const auto& [s, v] : l.table) {
      // Zero and -1 cannot win. With a = -1, b = 900 and c = 300 the best is c; on a tie the first
      // name in map order stays.
      if (v > 0 && (!best || v < best_latency)) {
        best = s;
        best_latency = v;
      }
    }
  }
  if (!best) return;
  // Config2 first, then the latency lock (only for the dump).
  update_config2([&](Config2& c) {
    if (c.rendezvous_server == *best) return false;
    LOG_DEBUG(kLogTarget, "Update rendezvous_server in config to {}", *best);
    LOG_DEBUG(kLogTarget, "{}", latency_table_text());
    c.rendezvous_server = *best;
    return true;
  });
}

std::int64_t highest_server_latency() {
  Latencies& l = latencies();
  std::lock_guard guard(l.lock);
  // Starts unset rather than at 0, so a table holding only failed probes yields -1.
  std::optional<std::int64_t> highest;
  for (const auto& [s, v] : l.table) {
    if (!highest || v > *highest) highest = v;
  }
  return highest.value_or(0);
}

// Trailing slashes are ignored on the configured API server only; the other comparisons are exact.
bool uses_builtin_servers(const std::optional<std::pair<std::string, std::string>>& host_and_key) {
  std::string api = option_value("api-server");
  while (!api.empty() && api.back() == '/') api.pop_back();
  if (api != builtin::kApiServer) return false;
  if (option_value("custom-rendezvous-server") != builtin::kRendezvousHost) return false;
  if (option_value("key") != builtin::kServerKey) return false;
  if (!host_and_key) return true;
  return host_and_key->first == builtin::kRendezvousHost &&
         host_and_key->second == builtin::kServerKey;
}

std::string_view builtin_upstream_project_domain() { return builtin::kUpstreamProjectDomain; }
std::string_view builtin_upstream_api_server() { return builtin::kUpstreamApiServer; }
std::string_view builtin_public_rendezvous_host() { return builtin::kPublicRendezvousHost; }
std::string_view builtin_api_server() { return builtin::kApiServer; }
std::string_view builtin_rendezvous_host() { return builtin::kRendezvousHost; }
std::string_view builtin_server_key() { return builtin::kServerKey; }

}  // namespace trov_common::config
