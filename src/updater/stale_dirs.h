#pragma once

// Clean-up of the private folders that earlier update attempts left behind. Used on the update
// scheduler's thread.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace corvend_remote::updater {

inline constexpr char kInstallerDirPrefix[] = ".corvend-remote-update-root-";
inline constexpr char kDownloadDirPrefix[] = ".corvend-remote-download-";

// Removes, with everything below them, the entries of `temp_dir` named with either prefix that
// are directories of mode exactly 0700, owned by `owner_uid` and more than 1799 whole seconds
// old at `now`. Never fails: unreadable entries are skipped, failed removals logged.
void remove_stale_update_dirs(const std::string& temp_dir,
                              std::chrono::system_clock::time_point now, uid_t owner_uid = 0);

}  // namespace corvend_remote::updater
