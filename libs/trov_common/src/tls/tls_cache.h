#pragma once

// Which TLS back end, and whether accepting invalid certificates, last worked per host. The
// memory lives only in the process: two maps, each behind its own read-write lock, filled by
// successful connections and emptied only as a whole. Any thread may call these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trov_common::tls {

enum class TlsType : std::uint8_t { Plain, NativeTls, BuiltinTls };

// "Plain", "NativeTls" or "BuiltinTls".
std::string_view tls_type_name(TlsType type) noexcept;

// The host key of a URL, from its text alone: after the first "://", after the last "@",
// before the first "/" or "?". Port and letter case stay as written.
std::string tls_cache_key(std::string_view url);

// Whether the URL begins exactly with "ws://" or "http://"; such URLs are never cached.
bool is_plain_url(std::string_view url) noexcept;

// Plain for a plain URL, else the type remembered for its host key, or none.
std::optional<TlsType> cached_tls_type(std::string_view url);

// False while "allow-insecure-tls-fallback" is not exactly "Y" or for a plain URL; else the
// flag remembered for the host key, or none (a retry accepting invalid certificates may go).
std::optional<bool> cached_accept_invalid(std::string_view url);

// Remembers the working combination for the URL's host key (nothing for a plain URL).
void remember_tls_choice(std::string_view url, TlsType type, bool accept_invalid);

// Empties both maps.
void clear_tls_caches();

}  // namespace trov_common::tls
