#pragma once

// Process state the service needs before it does anything else. Main thread, at start, once.

namespace corvend_remote::platform {

// Opens "/dev/null" on any of descriptors 0, 1 and 2 that is closed, and ignores SIGPIPE so a
// write to a closed socket fails instead of ending the process. No other signal changes.
void prepare_process();

}  // namespace corvend_remote::platform
