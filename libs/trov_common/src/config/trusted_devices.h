#pragma once

// The trusted-device list kept sealed in Config2. Any thread; callers may hold the Config
// write lock (Config before Config2).

namespace trov_common::config {

// Stores the sealed empty list "[]" and saves Config2, whether or not it changed.
void clear_trusted_devices();

}  // namespace trov_common::config
