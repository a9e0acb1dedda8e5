/*
 * Scans a temp folder once and deletes the old private folders whose names carry either prefix.
 * The name is matched first, then a no-follow fstatat supplies mode, owner and age, and an entry
 * that passes goes to the recursive removal. Below the scanned folder, entries are reached through
 * open folder descriptors, not rebuilt paths. The recursion stops at its first failure and returns
 * it; the scan logs that and goes on with the next entry.
 */
#include "src/updater/stale_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/log/log.h"

namespace corvend_remote::updater {
namespace {

constexpr char kLogTarget[] = "corvend_remote::updater";
constexpr std::chrono::seconds kStaleAfter{1800};

using trov_common::Status;

bool is_dot_entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Removes `name` below `parent_fd` and everything under it. Descends only through real
// folders (no-follow opens relative to the parent), so a link inside is removed, not followed.
Status remove_tree_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // With these open flags a link or a plain file fails with one of these two codes and is
    // unlinked as a single entry. Other codes, such as EACCES, end the removal.
    if (errno != ENOTDIR && errno != ELOOP) return trov_common::fail_errno(errno);
    if (::unlinkat(parent_fd, name, 0) != 0) return trov_common::fail_errno(errno);
    return {};
  }
  // On success the stream owns the descriptor, so closedir closes both.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // close may overwrite errno, so the cause is kept first.
    const int err = errno;
    ::close(fd);
    return trov_common::fail_errno(err);
  }
  Status status;
  for (;;) {
    // readdir returns null at the end and on failure alike; a zero set beforehand tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) status = trov_common::fail_errno(errno);
      break;
    }
    if (is_dot_entry(entry->d_name)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems report no type, so the inode is asked, again without following a link.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        status = trov_common::fail_errno(errno);
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      status = remove_tree_at(fd, entry->d_name);
    } else if (::unlinkat(fd, entry->d_name, 0) != 0) {
      status = trov_common::fail_errno(errno);
    }
    if (!status) break;
  }
  ::closedir(dir);
  if (!status) return status;
  // A folder must be empty to be removed, so this comes after the loop.
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return trov_common::fail_errno(errno);
  return {};
}

bool old_enough(const struct stat& st, std::chrono::system_clock::time_point now) {
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A modification time in the future has no age.
  if (mtime > now) return false;
  // Rounded down: 1799.9 seconds counts as 1799 and is kept, 1800 passes.
  return std::chrono::floor<std::chrono::seconds>(now - mtime) >= kStaleAfter;
}

}  // namespace

void remove_stale_update_dirs(const std::string& temp_dir,
                              std::chrono::system_clock::time_point now, uid_t owner_uid) {
  DIR* dir = ::opendir(temp_dir.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  for (;;) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (is_dot_entry(entry->d_name)) continue;
    // The lossy copy serves the prefix test and the log; the system calls get the raw name.
    const std::string name = trov_common::utf8_lossy(entry->d_name);
    if (!name.starts_with(kInstallerDirPrefix) && !name.starts_with(kDownloadDirPrefix)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The whole mode is compared, type bits included, so a link or a folder of mode 0755 is passed
    // over.
    if (!old_enough(st, now) || st.st_mode != (S_IFDIR | 0700) || st.st_uid != owner_uid) {
      continue;
    }
    if (Status removed = remove_tree_at(dir_fd, entry->d_name); !removed) {
      const std::string path = temp_dir.ends_with('/') ? temp_dir + name : temp_dir + "/" + name;
      LOG_WARN(kLogTarget, "[root-update] Failed to remove stale temp dir {}: {}", path,
               removed.error().text());
    }
  }
  ::closedir(dir);
}

}  // namespace corvend_remote::updater
