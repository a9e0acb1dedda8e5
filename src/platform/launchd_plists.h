#pragma once

// The job-definition mode: turns the embedded templates into the daemon's and the agent's
// launchd job definitions and writes them. Runs on the main thread before anything else.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::platform {

struct LaunchdPlistTargets {
  std::string daemon_path;
  std::string agent_path;
};

// "/Library/LaunchDaemons/<bundle id>.service.plist" and
// "/Library/LaunchAgents/<bundle id>.agent.plist", always with the built-in bundle id.
LaunchdPlistTargets default_launchd_plist_targets();

// A template adapted to the running bundle: its identifier as AssociatedBundleIdentifiers
// and the current application name in place of the built-in one.
std::string customize_plist_text(std::string_view template_text);

// The same with the running bundle's identifier (nullopt: none) and the application name
// given. The identifier is escaped for XML before it goes in.
std::string customize_plist_text(std::string_view template_text,
                                 const std::optional<std::string>& running_bundle_id,
                                 std::string_view app_name);

// Writes both job definitions from the embedded templates; the daemon's first, and the
// agent's only when that succeeded.
trov_common::Status write_launchd_plists();

using ResourceLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The same with the templates and target paths given.
trov_common::Status write_launchd_plists(const ResourceLookup& resources,
                                         const LaunchdPlistTargets& targets);

// Replaces `path` with `bytes` through "<path>.tmp.<pid>" (mode 0644, synced, renamed); a
// stale temporary file of that name fails the call and is removed.
trov_common::Status write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace corvend_remote::platform
