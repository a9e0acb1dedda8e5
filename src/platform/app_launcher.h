#pragma once

// Starting a new instance of an application bundle, as "open -n" does. Any thread; never waits
// for the application.

#include <string>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::platform {

// The bundle "/Applications/<app_name>.app".
std::string application_bundle_path(const std::string& app_name);

// Starts a new instance of the bundle of `app_name` and returns without waiting for it.
trov_common::Status launch_new_app_instance(const std::string& app_name);

}  // namespace corvend_remote::platform
