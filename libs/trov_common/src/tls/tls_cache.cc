/*
 * Remembers which TLS back end worked for a host and whether invalid certificates were accepted.
 * remember_tls_choice writes both facts under the key that tls_cache_key cuts from the URL, and
 * the two lookups cut the same key, so URLs that differ only in path, query or user part share an
 * entry. Plain URLs are answered or dropped before either map is touched.
 */
#include "libs/trov_common/src/tls/tls_cache.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "libs/trov_common/src/config/options.h"

namespace trov_common::tls {
namespace {

constexpr char kInsecureFallbackOption[] = "allow-insecure-tls-fallback";

template <class V>
struct LockedMap {
  std::shared_mutex lock;
  std::unordered_map<std::string, V> map;

  std::optional<V> find(const std::string& key) {
    std::shared_lock guard(lock);
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    // The copy is made while the shared lock is held, so a later put or clear cannot affect the
    // caller's value.
    return it->second;
  }
  void put(const std::string& key, V value) {
    std::unique_lock guard(lock);
    map.insert_or_assign(key, value);
  }
  void clear() {
    std::unique_lock guard(lock);
    map.clear();
  }
};

LockedMap<TlsType>& tls_type_cache() {
  static LockedMap<TlsType> cache;
  return cache;
}

LockedMap<bool>& accept_invalid_cache() {
  static LockedMap<bool> cache;
  return cache;
}

}  // namespace

std::string_view tls_type_name(TlsType type) noexcept {
  switch (type) {
    case TlsType::Plain:
      return "Plain";
    case TlsType::NativeTls:
      return "NativeTls";
    case TlsType::BuiltinTls:
      return "BuiltinTls";
  }
  return "Plain";
}

// Text without a scheme is used from its start: u@h:443/ws?x=1 loses u@, then everything from the
// slash on, and gives h:443.
std::string tls_cache_key(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (auto cut = rest.find_first_of("/?"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  return std::string(rest);
}

bool is_plain_url(std::string_view url) noexcept {
  return url.starts_with("ws://") || url.starts_with("http://");
}

std::optional<TlsType> cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  return tls_type_cache().find(tls_cache_key(url));
}

std::optional<bool> cached_accept_invalid(std::string_view url) {
  // Checked before the map, so a remembered true has no effect while the option is off, yet stays
  // stored.
  if (config::option_value(kInsecureFallbackOption) != "Y") return false;
  if (is_plain_url(url)) return false;
  return accept_invalid_cache().find(tls_cache_key(url));
}

void remember_tls_choice(std::string_view url, TlsType type, bool accept_invalid) {
  if (is_plain_url(url)) return;
  const std::string key = tls_cache_key(url);
  // One lock at a time: a reader may briefly see the new type beside the old flag.
  tls_type_cache().put(key, type);
  accept_invalid_cache().put(key, accept_invalid);
}

void clear_tls_caches() {
  tls_type_cache().clear();
  accept_invalid_cache().clear();
}

}  // namespace trov_common::tls
