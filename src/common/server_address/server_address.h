#pragma once

// Server address texts shared by the API requests, the probes and the dispatcher. Pure
// functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvend_remote::common {

// The address with a port: an IPv6 literal (`lib::is_ipv6_literal`) is bracketed with the port
// unless it already starts with "["; any other text keeps a ":" it has, else gains ":port".
// A short hex host name with a port ("beef:80") matches the literal shape and is bracketed as
// such; callers rely on that being kept.
std::string host_with_default_port(std::string_view host, std::uint16_t port);

// Whether the text names a host under the upstream project's public domain (the build setting
// TROV_UPSTREAM_PROJECT_DOMAIN): the text is read as a URL, or as "http://" + text when that
// fails or gives no host, so "host:port" reads as a host. One trailing "." is ignored.
bool is_upstream_project_host(std::string_view text);

}  // namespace corvend_remote::common
