#pragma once

// Whether this build runs under a name of its own rather than one of the product's. Any
// thread.

namespace corvend_remote::common {

// True unless the application name is exactly "CorvendRemote" or "Pallidor"; an empty name
// counts as custom.
bool has_custom_app_name();

}  // namespace corvend_remote::common
