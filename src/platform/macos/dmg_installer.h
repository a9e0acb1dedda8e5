#pragma once

// The disk-image installer: stages the bundle of a downloaded image, checks it and launches the
// root-update script that swaps it in. Runs on the update scheduler's thread under the update
// lock and blocks it; the tools run one at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::platform::macos {

// The tools, roots and neighbours of the installer; the defaults are the production values,
// except the session gate and the GUI uids, which the updater supplies (an unset gate counts as
// an active session).
struct InstallerOptions {
  InstallerOptions();

  std::string mktemp_path;       // "/usr/bin/mktemp"
  std::string hdiutil_path;      // "/usr/bin/hdiutil"
  std::string ditto_path;        // "/usr/bin/ditto"
  std::string plistbuddy_path;   // "/usr/libexec/PlistBuddy"
  std::string chmod_path;        // "/bin/chmod"
  std::string bash_path;         // "/bin/bash"
  std::string applications_dir;  // "/Applications"
  std::string library_dir;       // "/Library"
  std::string tmp_dir;           // "/tmp"

  std::function<std::string()> app_name;
  std::function<bool()> no_active_session;
  std::function<std::vector<std::uint32_t>()> gui_session_uids;
  // The wait before the last session checks (3 s).
  std::function<void(std::chrono::seconds)> sleep;
  // Starts the script detached (spawn_detached).
  std::function<trov_common::Result<pid_t>(const std::string& program,
                                           const std::vector<std::string>& args)>
      launch;
  // The code-signature check of the staged bundle (verify_bundle_signature).
  std::function<trov_common::Status(const std::string& bundle)> verify_signature;
};

// Stages the image's bundle and launches the swap; the expected version is the link's.
trov_common::Status install_update_from_dmg(const std::string& image_path,
                                            const std::string& expected_version,
                                            const InstallerOptions& options = {});

// Mounts the image privately, copies "<name>.app" into `work_dir`, and always detaches.
trov_common::Status extract_app_from_dmg(const std::string& image_path, const std::string& work_dir,
                                         const InstallerOptions& options = {});

// Only regular files, folders and, inside a framework, links that stay in that framework.
trov_common::Status check_staged_bundle_tree(const std::string& path,
                                             const std::optional<std::string>& framework_root);

// Copies an installed job definition (a regular file, not followed) to `backup_path`.
trov_common::Status backup_installed_plist(const std::string& installed_path,
                                           const std::string& backup_path);

// Detaches the image mounted at a folder and removes the (empty) folder when it goes; both
// results are ignored.
class DetachDmgGuard {
 public:
  DetachDmgGuard(std::string hdiutil_path, std::string mount_dir);
  ~DetachDmgGuard();
  DetachDmgGuard(const DetachDmgGuard&) = delete;
  DetachDmgGuard& operator=(const DetachDmgGuard&) = delete;

 private:
  std::string hdiutil_path_;
  std::string mount_dir_;
};

// Whether a name may stand for the application in paths and in the script.
bool is_safe_app_name(std::string_view name);

}  // namespace corvend_remote::platform::macos
