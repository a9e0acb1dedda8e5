// Stands in for the macOS argument-vector lookup (_NSGetArgv): glibc keeps argv[0] for us.
#include <errno.h>

#include "libs/trov_common/src/log/invocation_name.h"

namespace trov_common::log {

std::string program_invocation_path() {
  return program_invocation_name != nullptr ? std::string(program_invocation_name) : std::string();
}

}  // namespace trov_common::log
