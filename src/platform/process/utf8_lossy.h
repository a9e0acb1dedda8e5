#pragma once

// Kept for callers that still spell the lossy reading in this namespace; the one
// implementation is trov_common::utf8_lossy.

#include "libs/trov_common/src/base/utf8.h"

namespace corvend_remote::platform {

using trov_common::utf8_lossy;

}  // namespace corvend_remote::platform
