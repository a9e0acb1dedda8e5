#pragma once

// The download and installation step of an update cycle. Runs on the update scheduler's
// thread while it holds the update lock.

#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::updater {

// Downloads the release behind `link` and hands it to the installer; success means an
// installation was launched.
trov_common::Status download_update(std::string_view link);

}  // namespace corvend_remote::updater
