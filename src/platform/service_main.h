#pragma once

// The program's entry. Main thread only.

namespace corvend_remote::platform {

// Prepares the process, then runs the job-definition mode when argv[1] is exactly
// "--write-plists", else the daemon; returns the exit status.
int run_service_main(int argc, char** argv);

}  // namespace corvend_remote::platform
