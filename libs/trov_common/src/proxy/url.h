#pragma once

// A URL parser after the WHATWG URL Standard, for what proxy settings hold: absolute URLs
// only (no base URL), special and non-special schemes, credentials, IPv4/IPv6/domain/opaque
// hosts, ports, paths, query and fragment, serialised as the Standard says. Deliberately no
// IDNA: a special-scheme host that is not ASCII after percent-decoding is refused. Pure
// functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace trov_common::proxy {

// Why a text is not a URL; the texts are this parser's own ("empty host", ...).
enum class UrlError : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
};

// "empty host", "invalid international domain name", "invalid port number", ...
std::string_view url_error_text(UrlError error) noexcept;
// "EmptyHost", "IdnaError", ... (the debug form).
std::string_view url_error_name(UrlError error) noexcept;

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque };

struct Url {
  std::string scheme;               // lower case, without ":"
  std::string username;             // percent-encoded as in the serialisation
  std::string password;             // percent-encoded; empty means none
  std::optional<std::string> host;  // serialised: IPv6 in brackets; none for hostless URLs
  HostKind host_kind = HostKind::Domain;
  std::optional<std::uint16_t> port;    // none when absent or the scheme's default
  std::string path;                     // serialised path ("/a/b", or the opaque path)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The whole URL as the Standard serialises it.
  std::string serialize() const;
};

// Parses `input` as an absolute URL.
tl::expected<Url, UrlError> parse_url(std::string_view input);

// Whether `scheme` is one of the Standard's special schemes.
bool is_special_scheme(std::string_view scheme) noexcept;
// The default port of a special scheme, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace trov_common::proxy
