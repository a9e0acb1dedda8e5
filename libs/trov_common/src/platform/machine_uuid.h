#pragma once

// The machine's platform UUID text, the source of the field-encryption key. Any thread.

#include <string>
#include <vector>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::platform {

// One attempt at the UUID text; fails when no source yields a non-empty value.
Result<std::string> read_machine_uuid();

// The first of `paths` that reads as a non-empty text once white space is trimmed from both
// ends; fails naming every path when none does.
Result<std::string> read_first_id_file(const std::vector<std::string>& paths);

}  // namespace trov_common::platform
