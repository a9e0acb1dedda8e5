#pragma once

// The parsed proxy setting and the address forms a proxied connection needs: the proxy's
// authority, socket address and TLS server name, and the destination as a ProxyTarget.
// Everything here but the resolver calls is a pure function; the resolver calls block the
// calling thread, so event-loop code uses the asynchronous forms in proxy_connect.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/proxy/proxy_failure.h"

namespace trov_common::proxy {

using SocketAddress = boost::asio::ip::tcp::endpoint;

struct Credentials {
  std::string username;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

struct ProxyKind {
  enum class Form : std::uint8_t { Http, Https, Socks5 };
  Form form = Form::Http;
  std::string host;       // Http, Https: host, and ":port" unless it is the default
  SocketAddress address;  // Socks5
  std::optional<Credentials> credentials;
  std::uint64_t timeout_ms = 0;
  bool operator==(const ProxyKind&) const = default;
};

struct DomainTarget {
  std::string name;
  std::uint16_t port = 0;
  bool operator==(const DomainTarget&) const = default;
};
using ProxyTarget = std::variant<DomainTarget, SocketAddress>;

// The pure part of parse_proxy_url: a finished ProxyKind, except that a SOCKS5 proxy still
// needs its host looked up (`socks_host`, `socks_port`; a literal address needs no lookup).
struct ProxyUrlParse {
  ProxyKind kind;
  std::string socks_host;
  std::uint16_t socks_port = 0;
  bool needs_lookup = false;
};

// The system resolver's answer for (name, port), in its order, or its error.
using Resolver = std::function<tl::expected<std::vector<SocketAddress>, IoError>(const std::string&,
                                                                                 std::uint16_t)>;
// getaddrinfo (stream sockets, no flags); blocks. A literal address stands for itself.
tl::expected<std::vector<SocketAddress>, IoError> system_resolve(const std::string& name,
                                                                 std::uint16_t port);

// Everything parse_proxy_url does before the SOCKS5 lookup.
ProxyResult<ProxyUrlParse> parse_proxy_text(std::string_view text, std::uint64_t timeout_ms);
// Finishes a parse with `resolve` (a SOCKS5 host's first address).
ProxyResult<ProxyKind> finish_proxy_parse(ProxyUrlParse parse,
                                          tl::expected<std::vector<SocketAddress>, IoError> answer);
// Parses a proxy setting; a SOCKS5 host is looked up with `resolve` (blocking by default).
ProxyResult<ProxyKind> parse_proxy_url(std::string_view text, std::uint64_t timeout_ms,
                                       const Resolver& resolve = system_resolve);

// Replaces the credentials with copies of the two texts.
void attach_proxy_credentials(ProxyKind& proxy, std::string_view username,
                              std::string_view password);

// "host:port" of the proxy (default port appended for HTTP and HTTPS).
std::string proxy_authority(const ProxyKind& proxy);
// `host` unchanged when it holds ":", else host:port.
std::string append_default_port(std::string_view host, std::uint16_t port);

// The name and port resolve_host_port looks up: split at the first ":", or a bracketed IPv6
// literal ("[addr]" or "[addr]:port") taken whole; a missing or bad port is `default_port`.
std::pair<std::string, std::uint16_t> split_host_port(std::string_view host,
                                                      std::uint16_t default_port);
// The first address of the resolver's answer for `host`; blocking by default.
ProxyResult<SocketAddress> resolve_host_port(std::string_view host, std::uint16_t default_port,
                                             const Resolver& resolve = system_resolve);
// The first address of `answer` for `host`, or the failure for it.
ProxyResult<SocketAddress> first_address(std::string_view host,
                                         tl::expected<std::vector<SocketAddress>, IoError> answer);

// The TLS server name of the proxy: the host without port (a bracketed IPv6 literal without
// its brackets), or a SOCKS5 proxy's IP address.
ProxyResult<std::string> proxy_host_name(const ProxyKind& proxy);
// Whether `name` can be a TLS server name: an IP literal or a DNS name.
bool is_valid_server_name(std::string_view name);

// The destination of "host:port" text: a socket address literal, else a domain and port.
ProxyResult<ProxyTarget> target_from_text(std::string_view text);
// The host text and port for a CONNECT request (an IPv6 address in brackets).
std::pair<std::string, std::uint16_t> target_host_and_port(const ProxyTarget& target);

// "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const SocketAddress& address);
// A strict socket address literal ("a.b.c.d:port", "[v6]:port"), or none.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// A port of 0 to 65535 in decimal, with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace trov_common::proxy
