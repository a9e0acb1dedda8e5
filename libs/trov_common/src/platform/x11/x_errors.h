#pragma once

// X protocol errors as return values: a process-wide error handler records the last error per
// connection instead of ending the process. Any thread; each connection's user serialises its
// own calls.

#include <X11/Xlib.h>

namespace trov_common::platform::x11 {

// Installs the recording handler (once per process) and makes Xlib thread-safe.
void init_x_errors();
// Waits for the server to process every request sent on `display`, then returns the code of
// the last error it reported since the previous call (0: none) and forgets it.
int sync_and_take_error(Display* display);
// Forgets what was recorded for `display` (before it is closed).
void forget_x_errors(Display* display);

}  // namespace trov_common::platform::x11
