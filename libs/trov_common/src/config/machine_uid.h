#pragma once

// The machine UUID as the source of the field-encryption key, read once with retries and
// cached for the process. Any thread may call these.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::config {

// The UUID text's bytes; while it cannot be read, the device public key (not cached).
std::vector<std::uint8_t> machine_uid_bytes();

// Replaces the UUID source and the 50 ms pause between first-read attempts. Empty functions
// restore the real ones.
void SetMachineUuidSourceForTesting(std::function<Result<std::string>()> source,
                                    std::function<void(std::chrono::milliseconds)> pause = {});
// Forgets the cached UUID, the first-read guard and the failure-log counter.
void ResetMachineUidForTesting();

}  // namespace trov_common::config
