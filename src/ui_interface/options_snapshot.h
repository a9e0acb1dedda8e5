#pragma once

// The options snapshot: one process-wide copy of every general option, taken at the first read
// by any reader and never refreshed, so a later change takes effect only in a new process. Any
// thread may read it.

#include <string>
#include <string_view>

namespace corvend_remote::ui_interface {

// The key's value in the snapshot; the empty text when absent.
std::string snapshot_option_value(std::string_view key);
// The same reading, under the name the API code uses.
inline std::string snapshot_option_value_api(std::string_view key) {
  return snapshot_option_value(key);
}

// Forgets the snapshot, so the next read takes a new one.
void ResetOptionsSnapshotForTesting();

}  // namespace corvend_remote::ui_interface
