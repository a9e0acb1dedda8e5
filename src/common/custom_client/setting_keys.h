#pragma once

// The four key lists that decide which settings map a custom-client setting goes to.
// Constant data: any thread.

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace corvend_remote::common {

// Display settings of a remote session (29 keys).
std::span<const std::string_view> display_setting_keys();
// Settings of the local installation (49 keys).
std::span<const std::string_view> local_setting_keys();
// General options (60 keys).
std::span<const std::string_view> general_setting_keys();
// Built-in switches (36 keys).
std::span<const std::string_view> builtin_setting_keys();

// A list's lookup form: each key with every "_" replaced by "-", mapped to the key as listed.
std::map<std::string, std::string, std::less<>> setting_key_lookup(
    std::span<const std::string_view> keys);

}  // namespace corvend_remote::common
