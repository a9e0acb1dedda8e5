#pragma once

// How the process was started, as far as the dispatcher's Close cares: the first command-line
// argument, recorded once by the program's entry. Any thread may read it.

#include <optional>
#include <string>

namespace corvend_remote::platform {

// Records argv[1] (raw bytes) the first time it is called; later calls change nothing.
void record_start_arguments(int argc, char** argv);

// argv[1] is exactly "--server".
bool started_with_server_arg();
// There is no argv[1], or it does not begin with "--" ("--" itself is an option, "-" is not).
bool started_without_option_arg();

// Replaces the recorded argv[1] (none: started without arguments).
void SetStartArgumentForTesting(std::optional<std::string> first);

}  // namespace corvend_remote::platform
