#pragma once

// The root daemon once logging is set up. Main thread only.

namespace corvend_remote::platform {

// Logs the user name, starts the detached update scheduler thread, then serves "_service" on
// this thread; returns only when the IPC listener cannot be set up (logged here).
void run_service_daemon();

}  // namespace corvend_remote::platform
