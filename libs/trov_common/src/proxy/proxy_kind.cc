/*
 * Turns the text of a proxy setting into a ProxyKind and works out the address texts, names and
 * ports that a connection through it needs. Parsing runs in two halves so that the lookup between
 * them can block or be awaited: parse_proxy_text does what needs no resolver, and
 * finish_proxy_parse fills in the SOCKS5 address from the answer. The strict literal parsers near
 * the top decide what counts as an IP address, and the resolver, proxy, server name and target
 * functions rest on them. Nothing here keeps state between calls.
 */
#include "libs/trov_common/src/proxy/proxy_kind.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

namespace trov_common::proxy {
namespace {

namespace ip = boost::asio::ip;

constexpr std::uint16_t kSocksDefaultPort = 1080;
// The longest name target_from_text accepts; SOCKS5 sends a domain's length in one byte, which can
// hold no more.
constexpr std::size_t kMaxDomainLength = 255;
constexpr char kTargetInvalid[] = "Target address is invalid: ";

// A strict dotted IPv4 literal: four decimal parts, no leading zeros.
std::optional<ip::address_v4> parse_ipv4_strict(std::string_view text) {
  ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    const std::size_t start = i;
    unsigned value = 0;
    // At most three digits are taken per part, so value stays at or below 999. A fourth digit is
    // left in place and fails the dot or end check below.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // A lone "0" passes but "010" does not, since some parsers read a leading zero as octal and
    // would reach another address.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return ip::address_v4(bytes);
}

// Takes the address without brackets. inet_pton needs a terminated string, hence the copy. It
// accepts no scope suffix such as "%eth0", so a text with one counts as a name.
std::optional<ip::address_v6> parse_ipv6_text(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string copy(text);
  in6_addr raw{};
  if (inet_pton(AF_INET6, copy.c_str(), &raw) != 1) return std::nullopt;
  ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), &raw, bytes.size());
  return ip::address_v6(bytes);
}

// An IP literal as a URL host carries it ("1.2.3.4", "[v6]"), for a lookup-free answer.
std::optional<ip::address> host_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (auto v6 = parse_ipv6_text(host.substr(1, host.size() - 2))) return ip::address(*v6);
    return std::nullopt;
  }
  if (auto v4 = parse_ipv4_strict(host)) return ip::address(*v4);
  if (auto v6 = parse_ipv6_text(host)) return ip::address(*v6);
  return std::nullopt;
}

// The URL text a failure may show: user information (which can hold a password when a
// "user:pass@host" text read as a scheme) is replaced by "***".
std::string masked(const std::string& text) {
  // The last "@" counts, since a password may itself hold one: "user:p@ss@host" becomes
  // "***@host".
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos) return text;
  return "***" + text.substr(at);
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

tl::expected<std::vector<SocketAddress>, IoError> system_resolve(const std::string& name,
                                                                 std::uint16_t port) {
  if (auto literal = host_literal(name)) return std::vector<SocketAddress>{{*literal, port}};
  // The family stays unspecified, so IPv4 and IPv6 answers both come back. Setting the socket type
  // keeps an address from being repeated for each type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, which is read before another call can change it.
    if (rc == EAI_SYSTEM) return tl::unexpected(IoError::from_os(errno));
    return tl::unexpected(
        IoError::custom(IoError::Kind::Other,
                        fmt::format("failed to lookup address information: {}", gai_strerror(rc))));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Other families are skipped, so the result can be empty even on success; first_address and
    // finish_proxy_parse test for that before taking the front.
    if (a->ai_family == AF_INET) {
      sockaddr_in sa{};
      std::memcpy(&sa, a->ai_addr, sizeof sa);
      // sin_addr is in network byte order, while the integer constructor of address_v4 wants host
      // order.
      out.emplace_back(ip::address_v4(ntohl(sa.sin_addr.s_addr)), port);
    } else if (a->ai_family == AF_INET6) {
      sockaddr_in6 sa{};
      std::memcpy(&sa, a->ai_addr, sizeof sa);
      ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &sa.sin6_addr, bytes.size());
      // The scope id is kept because a link-local address cannot be reached without its interface.
      out.emplace_back(ip::address_v6(bytes, sa.sin6_scope_id), port);
    }
  }
  freeaddrinfo(list);
  return out;
}

// HTTP and HTTPS proxies keep their host as text. For a SOCKS5 host that is a name, needs_lookup
// is set and kind.address stays unset until finish_proxy_parse.
ProxyResult<ProxyUrlParse> parse_proxy_text(std::string_view text, std::uint64_t timeout_ms) {
  auto url = parse_url(text);
  if (!url) {
    // Not a URL as it stands: read it as a SOCKS5 address.
    url = parse_url("socks5://" + std::string(text));
    if (!url) return fail_proxy(ProxyFailure::url_parse(url.error()));
  }
  if (!url->host) return fail_proxy(ProxyFailure::url_bad_scheme(masked(url->serialize())));

  ProxyUrlParse out;
  out.kind.timeout_ms = timeout_ms;
  if (url->scheme == "http" || url->scheme == "https") {
    out.kind.form = url->scheme == "http" ? ProxyKind::Form::Http : ProxyKind::Form::Https;
    out.kind.host = *url->host;
    if (url->port) out.kind.host += fmt::format(":{}", *url->port);
  } else if (url->scheme == "socks5") {
    out.kind.form = ProxyKind::Form::Socks5;
    out.socks_port = url->port.value_or(kSocksDefaultPort);
    out.socks_host = *url->host;
    if (auto literal = host_literal(out.socks_host)) {
      out.kind.address = SocketAddress(*literal, out.socks_port);
    } else {
      out.needs_lookup = true;
    }
  } else {
    return fail_proxy(ProxyFailure::url_bad_scheme(url->scheme));
  }
  if (!url->password.empty()) out.kind.credentials = Credentials{url->username, url->password};
  return out;
}

// The answer is ignored when no lookup was needed. An empty answer to a lookup that was needed is
// reported as an empty host.
ProxyResult<ProxyKind> finish_proxy_parse(
    ProxyUrlParse parse, tl::expected<std::vector<SocketAddress>, IoError> answer) {
  if (!parse.needs_lookup) return std::move(parse.kind);
  if (!answer) return fail_proxy(ProxyFailure::io(std::move(answer.error())));
  if (answer->empty()) return fail_proxy(ProxyFailure::url_parse(UrlError::EmptyHost));
  parse.kind.address = answer->front();
  return std::move(parse.kind);
}

ProxyResult<ProxyKind> parse_proxy_url(std::string_view text, std::uint64_t timeout_ms,
                                       const Resolver& resolve) {
  auto parse = parse_proxy_text(text, timeout_ms);
  if (!parse) return fail_proxy(std::move(parse.error()));
  if (!parse->needs_lookup) return std::move(parse->kind);
  // The resolver reads socks_host by reference, so the parse is moved from only after it has
  // returned.
  auto answer = resolve(parse->socks_host, parse->socks_port);
  return finish_proxy_parse(std::move(*parse), std::move(answer));
}

void attach_proxy_credentials(ProxyKind& proxy, std::string_view username,
                              std::string_view password) {
  proxy.credentials = Credentials{std::string(username), std::string(password)};
}

std::string append_default_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

// A SOCKS5 kind must already have its address, from a literal or from finish_proxy_parse.
std::string proxy_authority(const ProxyKind& proxy) {
  switch (proxy.form) {
    case ProxyKind::Form::Http:
      return append_default_port(proxy.host, 80);
    case ProxyKind::Form::Https:
      return append_default_port(proxy.host, 443);
    case ProxyKind::Form::Socks5:
      return socket_address_text(proxy.address);
  }
  return proxy.host;
}

std::pair<std::string, std::uint16_t> split_host_port(std::string_view host,
                                                      std::uint16_t default_port) {
  std::string_view name = host;
  std::string_view port_text;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 literal is one name; only "]:" can start its port.
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos) {
      // For "[::1]:8443" close is 4, so the name is "::1" and the port text starts at index 6.
      name = host.substr(1, close - 1);
      if (close + 1 < host.size() && host[close + 1] == ':') {
        port_text = host.substr(close + 2);
        has_port = true;
      }
      const auto port = has_port ? parse_port(port_text) : std::nullopt;
      return {std::string(name), port.value_or(default_port)};
    }
  }
  // "host:80:90" leaves the port text "80:90", which parse_port refuses, so the default port is
  // used.
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    has_port = true;
  }
  const auto port = has_port ? parse_port(port_text) : std::nullopt;
  return {std::string(name), port.value_or(default_port)};
}

ProxyResult<SocketAddress> first_address(std::string_view host,
                                         tl::expected<std::vector<SocketAddress>, IoError> answer) {
  // A failed lookup carries the resolver's IoError; a successful one without addresses carries the
  // host text instead.
  if (!answer) return fail_proxy(ProxyFailure::io(std::move(answer.error())));
  if (answer->empty()) return fail_proxy(ProxyFailure::address_resolution(std::string(host)));
  return answer->front();
}

ProxyResult<SocketAddress> resolve_host_port(std::string_view host, std::uint16_t default_port,
                                             const Resolver& resolve) {
  const auto [name, port] = split_host_port(host, default_port);
  return first_address(host, resolve(name, port));
}

// No branch here returns a failure. In a host without a colon, find gives npos and substr takes
// the whole text.
ProxyResult<std::string> proxy_host_name(const ProxyKind& proxy) {
  if (proxy.form == ProxyKind::Form::Socks5) return proxy.address.address().to_string();
  const std::string_view host = proxy.host;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

bool is_valid_server_name(std::string_view name) {
  // A bare IP literal passes here, before the last-label rule below could refuse an IPv4 one. A
  // bracketed literal goes on and fails, as "[" is no label character. front() is reached only
  // after a literal was found, so the name is not empty.
  if (host_literal(name) && name.front() != '[') return true;
  if (name.empty() || name.size() > 253) return false;
  // One trailing dot marks a fully qualified name and is dropped; a second one leaves an empty
  // label, which fails.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::size_t start = 0;
  bool all_numeric_last = false;
  // The bound includes size() so that a dot at the end still yields an empty label to refuse.
  // After the last label, start is size() + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    all_numeric_last = true;
    for (const char c : label) {
      if (!is_label_char(c)) return false;
      all_numeric_last = all_numeric_last && c >= '0' && c <= '9';
    }
    start = dot + 1;
  }
  // A name whose last label is all digits would read as an address.
  return !all_numeric_last;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value never passes 655359 and cannot wrap however long the text
    // is. Leading zeros are allowed: "0080" is 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto strict_port = [](std::string_view p) -> std::optional<std::uint16_t> {
    if (p.empty() || p.front() == '+') return std::nullopt;
    return parse_port(p);
  };
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto v6 = parse_ipv6_text(text.substr(1, close - 1));
    auto port = strict_port(text.substr(close + 2));
    if (!v6 || !port) return std::nullopt;
    return SocketAddress(*v6, *port);
  }
  // An unbracketed IPv6 text such as "::1:80" splits at its last colon and then fails as IPv4.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v4 = parse_ipv4_strict(text.substr(0, colon));
  auto port = strict_port(text.substr(colon + 1));
  if (!v4 || !port) return std::nullopt;
  return SocketAddress(*v4, *port);
}

std::string socket_address_text(const SocketAddress& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

ProxyResult<ProxyTarget> target_from_text(std::string_view text) {
  if (auto address = parse_socket_address(text)) return ProxyTarget(*address);
  const auto invalid = [](const char* why) {
    return fail_proxy(ProxyFailure::target_parse(std::string(kTargetInvalid) + why));
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("invalid address format");
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return invalid("invalid address format");
  const std::string_view name = text.substr(0, colon);
  // The name goes into a CONNECT request line: nothing may end or split that line.
  for (const char c : name) {
    // Without the cast, a byte of 0x80 or above could be a negative char and would count as a
    // control character.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return invalid("invalid address format");
  }
  if (name.size() > kMaxDomainLength) return invalid("overlong domain");
  return ProxyTarget(DomainTarget{std::string(name), *port});
}

// The brackets keep an IPv6 address's own colons apart from the one that goes before the port.
std::pair<std::string, std::uint16_t> target_host_and_port(const ProxyTarget& target) {
  if (const auto* domain = std::get_if<DomainTarget>(&target)) {
    return {domain->name, domain->port};
  }
  const auto& address = std::get<SocketAddress>(target);
  if (address.address().is_v6()) {
    return {"[" + address.address().to_string() + "]", address.port()};
  }
  return {address.address().to_string(), address.port()};
}

}  // namespace trov_common::proxy
