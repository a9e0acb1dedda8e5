#pragma once

// Choice of the rendezvous server: the user's or custom-client server, the remembered one,
// the list a NAT-type test reported, or the built-in public host; and the latency table that
// moves the remembered server to the fastest one. Any thread may call these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov_common::config {

inline constexpr int kDefaultRendezvousPort = 21116;

// The server to use now, always with a port.
std::string current_rendezvous_server();
// The candidate servers; never empty.
std::vector<std::string> rendezvous_server_list();
// Empties the latency table.
void clear_server_latencies();
// Records one measurement (microseconds, -1 for a failed probe) and remembers the fastest
// server in Config2.
void record_server_latency(std::string_view server, std::int64_t latency);
// The largest recorded value, failures included; 0 for an empty table.
std::int64_t highest_server_latency();
// Whether the configured API server, rendezvous host and key are exactly the built-in ones
// (and, when given, the pair of host and key too).
bool uses_builtin_servers(const std::optional<std::pair<std::string, std::string>>& host_and_key);

// Build settings (see README.md).
std::string_view builtin_upstream_project_domain();
// "https://api." + the upstream project's domain.
std::string_view builtin_upstream_api_server();
std::string_view builtin_public_rendezvous_host();
std::string_view builtin_api_server();
std::string_view builtin_rendezvous_host();
std::string_view builtin_server_key();

}  // namespace trov_common::config
