/*
 * Works out the SOCKS proxy in force and stores changes to it. A lookup tries the pinned settings,
 * then the Config2 record, then the defaults, and the first layer that has a proxy supplies all
 * three fields, so layers never mix. A store touches Config2 alone, through a callback that
 * returns true just when it changed the record.
 */
#include "libs/trov_common/src/config/proxy.h"

#include "libs/trov_common/src/config/config2.h"

namespace trov_common::config {
namespace {

std::string entry_or_empty(const OptionMap& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

}  // namespace

std::optional<Socks5Server> socks_proxy_from_map(const OptionMap& options) {
  auto url = options.find("proxy-url");
  // An entry with an empty value still counts as present, so a pinned "proxy-url" of "" hides the
  // stored and default proxies.
  if (url == options.end()) return std::nullopt;
  return Socks5Server{url->second, entry_or_empty(options, "proxy-username"),
                      entry_or_empty(options, "proxy-password")};
}

std::optional<Socks5Server> socks_proxy_settings() {
  std::optional<Socks5Server> result;
  // All three held together, Config2 first as everywhere else; the maps never change after
  // start-up, so the order of the layers is what decides.
  read_config2([&](const Config2& c) {
    override_options().read([&](const OptionMap& pinned) {
      default_options().read([&](const OptionMap& defaults) {
        result = socks_proxy_from_map(pinned);
        if (!result) result = c.socks;
        if (!result) result = socks_proxy_from_map(defaults);
      });
    });
  });
  return result;
}

void store_socks_proxy(std::optional<Socks5Server> proxy) {
  if (override_options().contains("proxy-url")) return;
  update_config2([&](Config2& c) {
    if (c.socks) {
      if (proxy == c.socks) return false;
      c.socks = std::move(proxy);
      return true;
    }
    // Nothing is stored at this point, so clearing changes nothing; leaving here also keeps the
    // dereferences below valid.
    if (!proxy) return false;
    const bool is_default = default_options().contains("proxy-url") &&
                            option_equals_default("proxy-url", proxy->proxy) &&
                            option_equals_default("proxy-username", proxy->username) &&
                            option_equals_default("proxy-password", proxy->password);
    if (is_default) return false;
    c.socks = std::move(proxy);
    return true;
  });
}

}  // namespace trov_common::config
