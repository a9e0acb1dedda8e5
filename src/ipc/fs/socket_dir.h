#pragma once

// The folder of an IPC socket: made safe before binding (no-follow open, owner and mode
// repaired), and cleared of what a dead server left there. Every step works through a folder
// handle opened without following links. Runs on the listener's thread before it binds.

#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::ipc::ipc_fs {

// 0711 for protected postfixes ("_service", "_uinput_*"), else 0700.
unsigned socket_dir_mode(std::string_view postfix);

// Opens (creating it when missing) and checks the folder of `socket_path`: a directory owned by
// this process's effective uid with the postfix's mode. As root, a protected folder owned by
// someone else is given to root. Returns whether the owner or mode was repaired.
trov_common::Result<bool> secure_socket_dir(std::string_view postfix, std::string_view socket_path);

// Removes the entry at `socket_path` left by a dead server; failures are logged at debug.
void remove_stale_socket(std::string_view postfix, std::string_view socket_path);

// After a repair: removes "ipc<postfix>" and "ipc<postfix>.pid" from the folder of
// `socket_path`.
trov_common::Status scrub_socket_dir(std::string_view postfix, std::string_view socket_path);

// Removes the last entry of `socket_path` when its folder, opened without following links, is a
// directory owned by this process's effective uid; anything else is left alone. Returns whether
// the entry was removed or already missing.
bool remove_socket_in_owned_dir(std::string_view socket_path);

// Removes the entry `name` of the open folder `dir_fd` without following links: a file, or an
// empty directory. A missing entry is success. `dir_path` names the folder in messages.
trov_common::Status remove_dir_entry_at(int dir_fd, std::string_view dir_path,
                                        std::string_view name);

}  // namespace corvend_remote::ipc::ipc_fs
