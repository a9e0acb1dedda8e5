#pragma once

// Runs a tool with an argument vector (never through a shell) and waits for it, or starts one
// detached. Blocks the calling thread; not for an event-loop thread.

#include <sys/types.h>

#include <string>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/platform/exit_status.h"

namespace corvend_remote::platform {

struct ProgramRun {
  // The raw wait status.
  int wait_status = 0;
  std::string standard_output;
  // Empty unless the run captured standard error.
  std::string standard_error;

  // Whether the program exited normally with status 0.
  bool exited_zero() const noexcept;
};

// How `run_program` finds the program.
enum class ProgramLookup {
  kExactPath,   // `program` is the path to start
  kSearchPath,  // a `program` without "/" is looked up in the directories of PATH
};

// Where the child's standard error goes.
enum class StandardError {
  kDiscard,  // /dev/null
  kCapture,  // collected into ProgramRun::standard_error
};

// Starts `program` with `args` (argv[0] is `program`), standard input on /dev/null, collects
// its standard output (and standard error when asked) and waits for it. Fails when it cannot
// be started.
trov_common::Result<ProgramRun> run_program(const std::string& program,
                                            const std::vector<std::string>& args,
                                            ProgramLookup lookup = ProgramLookup::kExactPath,
                                            StandardError standard_error = StandardError::kDiscard);

// Starts `program` with `args` in a new process group of its own, all three standard streams on
// /dev/null and no other descriptor inherited, and does not wait. Returns the child's pid.
trov_common::Result<pid_t> spawn_detached(const std::string& program,
                                          const std::vector<std::string>& args);

// Starts `program` without arguments in a new session, all three standard streams on
// /dev/null and no other descriptor inherited, and does not wait. Returns the child's pid.
trov_common::Result<pid_t> spawn_in_new_session(const std::string& program);

// Wait-status texts ("exit status: N", "signal: 9 (SIGKILL)", the debug form) live in the library.
using trov_common::platform::exit_status_debug;
using trov_common::platform::exit_status_text;

}  // namespace corvend_remote::platform
