#pragma once

// Runs a tool with an argument vector (never through a shell) and waits for it.
// Blocks the calling thread; not for an event-loop thread.

#include <string>
#include <vector>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::platform {

struct ProgramRun {
  // The raw wait status.
  int wait_status = 0;
  std::string standard_output;

  // Whether the program exited normally with status 0.
  bool exited_zero() const noexcept;
};

// How `run_program` finds the program.
enum class ProgramLookup {
  kExactPath,   // `program` is the path to start
  kSearchPath,  // a `program` without "/" is looked up in the directories of PATH
};

// Starts `program` with `args` (argv[0] is `program`), standard input and error on /dev/null,
// collects its standard output and waits for it. Fails when it cannot be started.
trov_common::Result<ProgramRun> run_program(const std::string& program,
                                            const std::vector<std::string>& args,
                                            ProgramLookup lookup = ProgramLookup::kExactPath);

}  // namespace corvend_remote::platform
