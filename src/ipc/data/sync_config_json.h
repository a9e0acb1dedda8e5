#pragma once

// The JSON form of the configuration records carried by SyncConfig, and of the proxy record.
// Records cross as memory holds them: nothing is sealed or opened here.

#include <optional>
#include <string>

#include "src/ipc/data/data.h"

namespace corvend_remote::ipc {

// Appends the entry "c" of a SyncConfig message: null, or [Config object, Config2 object].
// The Config object leaves out "id" when it is empty.
void ser_sync_config_content(std::string& out, const std::optional<ConfigPair>& content);
// Appends {"proxy":...,"username":...,"password":...}.
void ser_socks5_server(std::string& out, const Socks5Server& server);

}  // namespace corvend_remote::ipc
