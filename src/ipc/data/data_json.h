#pragma once

// The compact JSON text of an IPC message: {"t":kind} or {"t":kind,"c":content}, written in
// one pass with fixed key orders and number forms. Never fails.

#include <string>

#include "src/ipc/data/data.h"

namespace corvend_remote::ipc {

// The frame payload for `message` (UTF-8, no whitespace).
std::string data_to_json(const Data& message);
// Appends the JSON text of `message` to `out`.
void append_data_json(std::string& out, const Data& message);

}  // namespace corvend_remote::ipc
