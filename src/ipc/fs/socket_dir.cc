/*
 * Prepares the parent folder of a Unix socket and deletes leftover entries in it. The functions
 * derive the folder from the socket path, open it without following a link in its last component,
 * and then act on that handle, so renaming the path midway cannot redirect them. Deletions all end
 * in remove_dir_entry_at, which treats a missing entry as success. secure_socket_dir reports
 * whether it changed an existing owner or mode, which tells its caller whether scrub_socket_dir is
 * needed before binding.
 */
#include "src/ipc/fs/socket_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/fs/unique_fd.h"
#include "libs/trov_common/src/log/log.h"
#include "src/ipc/auth/admission.h"

namespace corvend_remote::ipc::ipc_fs {
namespace {

constexpr char kLogTarget[] = "corvend_remote::ipc::ipc_fs";

using trov_common::Error;
using trov_common::fail;
using trov_common::Result;
using trov_common::Status;

std::string os_text(int code) { return Error::from_errno(code).message; }

using Fd = trov_common::fs::UniqueFd;

int open_dir_no_follow(const std::string& path) {
  // O_NOFOLLOW covers just the last component; links higher up in the path are still followed.
  // O_DIRECTORY makes the open fail for anything that is not a folder.
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Result<std::string> parent_of(std::string_view socket_path) {
  std::filesystem::path parent = std::filesystem::path(socket_path).parent_path();
  // A bare name such as "ipc" has no parent and is refused, while "/tmp/x/ipc" gives "/tmp/x".
  if (parent.empty()) return fail(fmt::format("invalid ipc path: {}", socket_path));
  return parent.string();
}

}  // namespace

unsigned socket_dir_mode(std::string_view postfix) {
  // With 0711 other users can pass through the folder to a socket whose name they know but cannot
  // list it; 0700 shuts them out.
  return ipc_auth::is_protected_postfix(postfix) ? 0711u : 0700u;
}

Result<bool> secure_socket_dir(std::string_view postfix, std::string_view socket_path) {
  auto parent_or = parent_of(socket_path);
  if (!parent_or) return tl::unexpected(parent_or.error());
  const std::string& parent = *parent_or;
  const bool is_protected = ipc_auth::is_protected_postfix(postfix);
  const mode_t want_mode = static_cast<mode_t>(socket_dir_mode(postfix));
  const uid_t euid = ::geteuid();

  int raw = open_dir_no_follow(parent);
  if (raw < 0 && errno == ENOENT) {
    // EEXIST means another process created the folder after our first open. That is accepted,
    // because the second open and the checks below judge whatever now stands there.
    if (::mkdir(parent.c_str(), want_mode) != 0 && errno != EEXIST) {
      return fail(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                              postfix, parent, os_text(errno)),
                  errno);
    }
    raw = open_dir_no_follow(parent);
  }
  if (raw < 0) {
    return fail(
        fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                    postfix, parent, os_text(errno)),
        errno);
  }
  Fd dir(raw);

  struct stat st {};
  auto stat_dir = [&]() -> Status {
    if (::fstat(dir.get(), &st) != 0) {
      return fail(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}",
                              postfix, parent, os_text(errno)),
                  errno);
    }
    return {};
  };
  if (auto s = stat_dir(); !s) return tl::unexpected(s.error());
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, parent));
  }

  bool repaired = false;
  // Only root can give the folder away to itself, and it does so only for protected channels; in
  // other cases a foreign owner ends in the error below.
  if (euid == 0 && st.st_uid != 0 && is_protected) {
    // A group of -1 leaves the group as it is.
    const int rc = ::fchown(dir.get(), 0, static_cast<gid_t>(-1));
    if (rc != 0) {
      // A warning is enough here: `st` still holds the foreign uid, so the owner check below fails
      // and the folder is not used.
      LOG_WARN(kLogTarget,
               "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, "
               "err={}",
               parent, postfix, 0, rc, os_text(errno));
    } else {
      // The owner and mode tests below read `st`, so it has to be refreshed after the change of
      // owner.
      if (auto s = stat_dir(); !s) return tl::unexpected(s.error());
      repaired = true;
    }
  }
  if (st.st_uid != euid) {
    return fail(fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}",
                            postfix, euid, st.st_uid, parent));
  }
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
  // 040755 is compared as 0755 and 02700 still differs from 0700. A new folder can come here too:
  // mkdir applies the umask, so 0711 under umask 077 arrives as 0700, is corrected and counts as
  // repaired.
  if ((st.st_mode & 07777) != want_mode) {
    if (::fchmod(dir.get(), want_mode) != 0) {
      return fail(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}",
                              postfix, parent, os_text(errno)),
                  errno);
    }
    repaired = true;
  }
  return repaired;
}

Status remove_dir_entry_at(int dir_fd, std::string_view dir_path, std::string_view name) {
  // unlinkat resolves a name with slashes as a path, and an absolute one ignores `dir_fd`, so a
  // slash could take the removal outside the open folder.
  if (name.find('/') != std::string_view::npos) {
    return fail(fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}",
                            dir_path, name));
  }
  // c_str() ends at the first NUL for the system calls, so "ipc", NUL, "x" would remove the entry
  // "ipc" instead.
  if (name.find('\0') != std::string_view::npos) {
    return fail(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", dir_path,
                            name, "file name contained an unexpected NUL byte"));
  }
  const std::string entry(name);
  struct stat st {};
  // The entry itself is examined, so a link to a folder counts as a link and is unlinked without
  // touching its target.
  if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(
        fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, "
                    "err={}",
                    dir_path, name, os_text(errno)),
        errno);
  }
  // unlinkat removes a folder only with AT_REMOVEDIR, and then only an empty one; a folder with
  // contents comes back as an error.
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  // An entry that vanished between the stat and this call has reached the wanted state, so ENOENT
  // is not an error.
  if (::unlinkat(dir_fd, entry.c_str(), flags) != 0 && errno != ENOENT) {
    return fail(
        fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, "
                    "err={}",
                    dir_path, name, os_text(errno)),
        errno);
  }
  return {};
}

void remove_stale_socket(std::string_view postfix, std::string_view socket_path) {
  auto remove = [&]() -> Status {
    const std::filesystem::path path(socket_path);
    const std::string name = path.filename().string();
    // A path ending in a slash has an empty file name, and "." or ".." would name a folder rather
    // than an entry in it.
    if (name.empty() || name == "." || name == ".." || !trov_common::is_valid_utf8(name)) {
      return fail(fmt::format("invalid ipc path: {}", socket_path));
    }
    auto parent = parent_of(socket_path);
    if (!parent) return tl::unexpected(parent.error());
    const int raw = open_dir_no_follow(*parent);
    if (raw < 0) {
      if (errno == ENOENT) return {};  // no folder, nothing to remove
      return fail(fmt::format("failed to open ipc parent dir for stale socket cleanup (no-follow): "
                              "path={}, parent={}, err={}",
                              socket_path, *parent, os_text(errno)),
                  errno);
    }
    Fd dir(raw);
    return remove_dir_entry_at(dir.get(), *parent, name);
  };
  // The failure goes no further than the log; an entry that is still there makes the later bind
  // fail and report it.
  if (auto s = remove(); !s) {
    LOG_DEBUG(kLogTarget,
              "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix,
              s.error().message);
  }
}

bool remove_socket_in_owned_dir(std::string_view socket_path) {
  const std::string name = std::filesystem::path(socket_path).filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  auto parent = parent_of(socket_path);
  if (!parent) return false;
  // A folder in world-writable /tmp can be swapped for a link to somewhere else: only a real
  // folder of our own is touched, and only through its handle.
  const int raw = open_dir_no_follow(*parent);
  if (raw < 0) return false;
  Fd dir(raw);
  struct stat st {};
  // The owner is read from the handle, so the folder tested is the one the removal below works in.
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  return remove_dir_entry_at(dir.get(), *parent, name).has_value();
}

Status scrub_socket_dir(std::string_view postfix, std::string_view socket_path) {
  auto parent = parent_of(socket_path);
  if (!parent) return tl::unexpected(parent.error());
  const int raw = open_dir_no_follow(*parent);
  if (raw < 0) {
    return fail(
        fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, "
                    "err={}",
                    postfix, *parent, os_text(errno)),
        errno);
  }
  Fd dir(raw);
  // The names come from the postfix, not from the last part of `socket_path`: "_service" gives
  // "ipc_service" and "ipc_service.pid". If the first removal fails, the second is not tried.
  const std::string socket_name = fmt::format("ipc{}", postfix);
  if (auto s = remove_dir_entry_at(dir.get(), *parent, socket_name); !s) return s;
  return remove_dir_entry_at(dir.get(), *parent, socket_name + ".pid");
}

}  // namespace corvend_remote::ipc::ipc_fs
