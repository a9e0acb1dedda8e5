/*
 * Turns the raw status word from waitpid into log text. exit_status_text tests for a normal exit,
 * a fatal signal, a stop and a continue in turn, and prints the bare number in decimal and
 * hexadecimal when none fits. Signal names come from a fixed table, while exit_status_debug prints
 * the word undecoded. No state is kept.
 */
#include "libs/trov_common/src/platform/exit_status.h"

#include <sys/wait.h>

#include <csignal>
#include <string_view>

#include <fmt/format.h>

namespace trov_common::platform {
namespace {

// Gives an empty view for a signal outside the table, such as a real-time signal; callers then
// leave out the bracketed name. The views refer to string literals, so they stay valid.
std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "";
  }
}

}  // namespace

// On Linux, 256 gives "exit status: 1" and 9 gives "signal: 9 (SIGKILL)". 139 is 128 + 11, the
// core flag plus the signal, and gives "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", signal);
    if (const std::string_view name = signal_name(signal); !name.empty()) {
      text += fmt::format(" ({})", name);
    }
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // A stopped child has not ended, and its status can still change, hence the "not reaped"
  // wording.
  if (WIFSTOPPED(wait_status)) {
    const int signal = WSTOPSIG(wait_status);
    std::string text = fmt::format("stopped (not reaped): signal: {}", signal);
    if (const std::string_view name = signal_name(signal); !name.empty()) {
      text += fmt::format(" ({})", name);
    }
    return text;
  }
  if (WIFCONTINUED(wait_status)) return "continued (WIFCONTINUED)";
  return fmt::format("unrecognised wait status: {} {:#x}", wait_status, wait_status);
}

std::string exit_status_debug(int wait_status) {
  return fmt::format("ExitStatus(unix_wait_status({}))", wait_status);
}

}  // namespace trov_common::platform
