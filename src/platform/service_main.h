#pragma once

namespace corvend_remote::platform {

// The program's entry: chooses the mode from the command line and returns the exit status.
int run_service_main(int argc, char** argv);

}  // namespace corvend_remote::platform
