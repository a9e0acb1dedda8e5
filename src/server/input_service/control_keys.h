#pragma once

// The protocol's control-key numbers and the debug text of keys. Immutable tables; any thread.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "libs/trov_common/src/input/input_key.h"

namespace corvend_remote::server::input_service {

using trov_common::input::InputKey;
using trov_common::input::InputKeyKind;

// Control-key number (1 to 75) -> key, built once.
const std::unordered_map<std::int32_t, InputKey>& control_key_table();

// The variant name; Layout('a') and Raw(30) for the keys that carry a value.
std::string input_key_debug_fmt(const InputKey& key);

}  // namespace corvend_remote::server::input_service
