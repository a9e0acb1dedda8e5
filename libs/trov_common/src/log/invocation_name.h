#pragma once

#include <string>

namespace trov_common::log {

// The program's first command-line element as it was invoked; empty when there was none.
std::string program_invocation_path();

}  // namespace trov_common::log
