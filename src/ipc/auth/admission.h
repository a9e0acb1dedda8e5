#pragma once

// Who may talk to the service on a protected channel ("_service", "_uinput_*"): a peer running
// as root or as the console owner, from the service's own executable (on "_service" also
// from a file beside it named after the application or "service"). Refusals are logged here;
// the listener closes the stream. Runs on the listener's loop thread; the refusal throttle is
// process-wide and may be ticked from any thread.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/log/log_throttle.h"

namespace corvend_remote::ipc::ipc_auth {

inline constexpr std::string_view kServicePostfix = "_service";

// Whether `postfix` is exactly "_service" or begins with "_uinput_".
bool is_protected_postfix(std::string_view postfix);

// What admission looks at for one accepted connection.
struct AdmissionFacts {
  std::string postfix;
  std::optional<uid_t> peer_uid;
  std::optional<uid_t> console_uid;
  std::optional<pid_t> peer_pid;
  // peer_executable_path(pid) with its error text; not looked at while the pid is unknown.
  trov_common::Result<std::string> peer_path;
  // The service's own canonical executable path, or the error text of finding it.
  trov_common::Result<std::string> own_path;
  std::string app_name;
};

enum class AdmissionOutcome { Admitted, RefusedUid, RefusedExecutable };

struct AdmissionDecision {
  AdmissionOutcome outcome = AdmissionOutcome::Admitted;
  std::string error;  // why the executable rule refused; empty otherwise
};

// Whether the uid rule lets the peer through: root, or the known console owner.
bool passes_uid_rule(std::optional<uid_t> peer_uid, std::optional<uid_t> console_uid);

// The decision over the facts alone; logs nothing. Protected postfixes only.
AdmissionDecision decide_admission(const AdmissionFacts& facts);

// Decides and logs a refusal, the uid refusal only when `throttle` reports at `now`.
// True when the peer is admitted.
bool admit_with_facts(const AdmissionFacts& facts, trov_common::log::LogThrottle& throttle,
                      std::chrono::steady_clock::time_point now);

// The 5-second throttle all protected channels share for uid refusals.
trov_common::log::LogThrottle& refused_peer_throttle();

// Reads the facts of the peer connected on `socket_fd`; the paths only for a peer that
// passes the uid rule.
AdmissionFacts read_admission_facts(int socket_fd, std::string_view postfix);

// Admits every peer of an ordinary channel; on a protected one reads the facts and decides.
bool admit_peer(int socket_fd, std::string_view postfix);

}  // namespace corvend_remote::ipc::ipc_auth
