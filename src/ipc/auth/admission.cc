/*
 * Decides whether a peer may use a protected channel, in three stages: gather the facts, judge
 * them, then turn the verdict into a log line and a bool. The uid rule is applied in both of the
 * first two stages, so paths are not looked up for a peer that will be refused on its uid. The
 * order of checks when judging follows the order of gathering, and changing one calls for changing
 * the other. The state kept between calls is the shared throttle for uid refusals.
 */
#include "src/ipc/auth/admission.h"

#include <fmt/format.h>

#include "libs/trov_common/src/paths/paths.h"
#include "src/platform/process/console_owner.h"
#include "src/platform/process/executable_path.h"
#include "src/platform/process/peer_credentials.h"
#include "src/platform/process/same_file.h"

namespace corvend_remote::ipc::ipc_auth {
namespace {

constexpr char kLogTarget[] = "corvend_remote::ipc::ipc_auth";

// An unknown uid prints as None and so stays distinct in the log from root, which prints as
// Some(0).
template <class T>
std::string debug_optional(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, by adding 32 ('S' is 83, 's' is 115); other bytes must match
    // exactly, whatever the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct SplitPath {
  std::optional<std::string_view> parent;
  std::optional<std::string_view> file_name;
};

// The parent folder and the final name, as path parents go: "/" has neither, a bare name
// has the empty parent.
SplitPath split_path(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // An empty path is treated like "/", and "//" has already been cut down to "/" by the loop
  // above.
  if (path.empty() || path == "/") return {};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  SplitPath out;
  if (slash == std::string_view::npos) {
    out.parent = std::string_view();
  } else {
    // For "/service" the parent stays "/", since an empty parent would mean a bare name.
    // "/opt/app/service" gives "/opt/app" and "service".
    out.parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  }
  // A path ending in ".." has a parent but no file name, so it can never match a bundle name.
  if (name != "..") out.file_name = name;
  return out;
}

bool is_bundle_executable_name(std::string_view name, std::string_view app_name) {
  return ascii_iequal(name, app_name) || ascii_iequal(name, "service");
}

// On "_service" the bundle's other executables beside the service are let in as well.
bool is_sibling_bundle_executable(std::string_view peer, std::string_view own,
                                  std::string_view app_name) {
  // With the application name "Demo", a service at "/opt/demo/service" accepts "/opt/demo/demo"
  // but not "/opt/demo/helper". The service's own name must fit too, so a service started under
  // some other name accepts no siblings.
  const SplitPath p = split_path(peer);
  const SplitPath o = split_path(own);
  if (!p.parent || !o.parent || !platform::is_same_file(*p.parent, *o.parent)) return false;
  return p.file_name && is_bundle_executable_name(*p.file_name, app_name) && o.file_name &&
         is_bundle_executable_name(*o.file_name, app_name);
}

}  // namespace

bool is_protected_postfix(std::string_view postfix) {
  return postfix == kServicePostfix || postfix.starts_with("_uinput_");
}

// With console owner 1000, uids 0 and 1000 pass and 1001 does not. Without a known console owner
// only root passes, and an unknown peer uid never does.
bool passes_uid_rule(std::optional<uid_t> peer_uid, std::optional<uid_t> console_uid) {
  if (!peer_uid) return false;
  return *peer_uid == 0 || (console_uid && *console_uid == *peer_uid);
}

AdmissionDecision decide_admission(const AdmissionFacts& facts) {
  if (!passes_uid_rule(facts.peer_uid, facts.console_uid)) {
    return {AdmissionOutcome::RefusedUid, {}};
  }
  auto refuse = [](std::string error) {
    return AdmissionDecision{AdmissionOutcome::RefusedExecutable, std::move(error)};
  };
  // The pid, the peer path and the own path are checked in the order they are read, so the first
  // failure supplies the error text and the "not read" placeholders behind it are never reported.
  if (!facts.peer_pid) {
    return refuse(fmt::format("Failed to resolve peer pid on ipc channel '{}'", facts.postfix));
  }
  if (!facts.peer_path) return refuse(facts.peer_path.error().text());
  if (!facts.own_path) return refuse(facts.own_path.error().text());
  const std::string& peer = *facts.peer_path;
  const std::string& own = *facts.own_path;
  // A default AdmissionDecision means Admitted, so the empty braces here and below let the peer
  // in.
  if (platform::is_same_file(peer, own)) return {};
  // The "_uinput_" channels skip this step and accept the service's own executable alone.
  if (facts.postfix == kServicePostfix && is_sibling_bundle_executable(peer, own, facts.app_name)) {
    return {};
  }
  return refuse(
      fmt::format("Peer executable path mismatch on ipc channel '{}': peer_pid={}, peer_exe='{}', "
                  "current_exe='{}'",
                  facts.postfix, *facts.peer_pid, peer, own));
}

bool admit_with_facts(const AdmissionFacts& facts, trov_common::log::LogThrottle& throttle,
                      std::chrono::steady_clock::time_point now) {
  const AdmissionDecision decision = decide_admission(facts);
  switch (decision.outcome) {
    case AdmissionOutcome::Admitted:
      return true;
    case AdmissionOutcome::RefusedUid: {
      // Each uid refusal ticks the throttle, reported or not. The result limits only the logging;
      // the peer is refused either way.
      const trov_common::log::LogThrottleTick tick =
          trov_common::log::log_throttle_tick(throttle, now);
      if (tick.report) {
        LOG_WARN(kLogTarget, "{}",
                 trov_common::log::throttled_message(
                     fmt::format("Rejected unauthorized connection on protected service-scoped "
                                 "IPC channel: postfix={}, peer_uid={}, active_uid={}",
                                 facts.postfix, debug_optional(facts.peer_uid),
                                 debug_optional(facts.console_uid)),
                     tick.count));
      }
      return false;
    }
    // These refusals bypass the throttle and are logged one by one, with the reason from
    // decide_admission.
    case AdmissionOutcome::RefusedExecutable:
      LOG_WARN(kLogTarget,
               "Rejected unauthorized connection on protected service-scoped IPC channel due to "
               "executable mismatch: postfix={}, peer_pid={}, err={}",
               facts.postfix, debug_optional(facts.peer_pid), decision.error);
      return false;
  }
  // Reached only by a value outside the three enumerators, which counts as a refusal.
  return false;
}

trov_common::log::LogThrottle& refused_peer_throttle() {
  // Built on the first call, which the language makes thread-safe, and then shared by reference
  // for the life of the process.
  static trov_common::log::LogThrottle throttle(std::chrono::seconds(5));
  return throttle;
}

AdmissionFacts read_admission_facts(int socket_fd, std::string_view postfix) {
  const platform::PeerCredentials creds = platform::peer_credentials(socket_fd);
  // Both paths start out as errors, so every early return below leaves facts that cannot pass the
  // executable rule.
  AdmissionFacts facts{
      .postfix = std::string(postfix),
      .peer_uid = creds.uid,
      .console_uid = platform::console_owner_uid(),
      .peer_pid = creds.pid,
      .peer_path = trov_common::fail("peer path not read"),
      .own_path = trov_common::fail("own path not read"),
      .app_name = trov_common::paths::app_name_setting(),
  };
  if (!passes_uid_rule(facts.peer_uid, facts.console_uid) || !facts.peer_pid) return facts;
  facts.peer_path = platform::peer_executable_path(*facts.peer_pid);
  if (!facts.peer_path) return facts;
  const trov_common::Result<std::string> own = platform::current_executable_path();
  if (!own) {
    facts.own_path = trov_common::fail(
        fmt::format("Failed to resolve current executable path: {}", own.error().text()));
    return facts;
  }
  // The canonical form is what both the same-file check and the sibling check work on for the
  // service's side.
  const trov_common::Result<std::string> canonical = platform::canonical_path(*own);
  if (!canonical) {
    facts.own_path = trov_common::fail(fmt::format(
        "Failed to canonicalize current executable path '{}': {}", *own, canonical.error().text()));
    return facts;
  }
  facts.own_path = *canonical;
  return facts;
}

bool admit_peer(int socket_fd, std::string_view postfix) {
  // Ordinary channels return before any credentials are read.
  if (!is_protected_postfix(postfix)) return true;
  return admit_with_facts(read_admission_facts(socket_fd, postfix), refused_peer_throttle(),
                          std::chrono::steady_clock::now());
}

}  // namespace corvend_remote::ipc::ipc_auth
