#include "libs/trov_common/src/websocket/websocket_url.h"

#include <limits>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/servers.h"
#include "libs/trov_common/src/lib/address.h"

namespace trov_common::websocket {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// One octet of 1-3 digits worth at most 255, from `at`; the index after it, or npos.
std::size_t match_octet(std::string_view text, std::size_t at) noexcept {
  std::size_t end = at;
  int value = 0;
  while (end < text.size() && end - at < 3 && is_digit(text[end])) {
    value = value * 10 + (text[end] - '0');
    ++end;
  }
  if (end == at || value > 255) return std::string_view::npos;
  return end;
}

}  // namespace

bool matches_ipv4_pattern(std::string_view text) noexcept {
  std::size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    at = match_octet(text, at);
    if (at == std::string_view::npos) return false;
  }
  if (at == text.size()) return true;
  if (text[at] != ':' || at + 1 == text.size()) return false;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

std::optional<std::int32_t> parse_port(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // The magnitude of the most negative value is one more than the largest positive one.
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
      return std::nullopt;
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value <= 0) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view address) {
  if (lib::is_ipv6_literal(address)) {
    if (address[0] != '[') return std::nullopt;
    const std::size_t sep = address.find("]:");
    if (sep == std::string_view::npos || address.find("]:", sep + 2) != std::string_view::npos) {
      return std::nullopt;
    }
    const auto port = parse_port(address.substr(sep + 2));
    if (!port) return std::nullopt;
    return std::pair{std::string(address.substr(0, sep)) + "]", *port};
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (address.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const auto port = parse_port(address.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair{std::string(address.substr(0, colon)), *port};
}

std::string websocket_url_for(std::string_view address) {
  if (config::option_value("allow-websocket") != "Y") return std::string(address);
  if (address.empty()) return {};
  if (address.starts_with("ws://") || address.starts_with("wss://")) return std::string(address);
  const auto split = split_host_port(address);
  if (!split) return std::string(address);
  const auto& [host, port] = *split;

  const auto server = split_host_port(config::current_rendezvous_server());
  const std::int64_t rendezvous_port = server ? server->second : config::kDefaultRendezvousPort;
  // In 64 bits: ports have no upper bound here, and the largest one must not wrap.
  const std::int64_t p = port;
  std::int64_t new_port = p + 2;
  std::string_view path = "/ws/relay";
  if (p == rendezvous_port) {
    path = "/ws/id";
  } else if (p == rendezvous_port - 1) {
    new_port = p + 3;
    path = "/ws/id";
  }

  if (matches_ipv4_pattern(address) || lib::is_ipv6_literal(address)) {
    return "ws://" + host + ":" + std::to_string(new_port);
  }
  const std::string_view scheme =
      config::option_value("api-server").starts_with("https") ? "wss" : "ws";
  return std::string(scheme) + "://" + host + std::string(path);
}

}  // namespace trov_common::websocket
