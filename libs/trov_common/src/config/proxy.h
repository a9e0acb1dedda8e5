#pragma once

// The effective proxy: pinned by the override settings, else stored in Config2, else the
// default settings. Any thread may call these.

#include <optional>

#include "libs/trov_common/src/config/config_types.h"
#include "libs/trov_common/src/config/options.h"

namespace trov_common::config {

// The proxy spelled in one map as "proxy-url", "proxy-username", "proxy-password"; none
// without "proxy-url".
std::optional<Socks5Server> socks_proxy_from_map(const OptionMap& options);
// The effective proxy.
std::optional<Socks5Server> socks_proxy_settings();
// Stores a new proxy setting (none clears it); a pinned proxy and the plain default proxy
// are never stored.
void store_socks_proxy(std::optional<Socks5Server> proxy);

}  // namespace trov_common::config
