/*
 * Prepares an update from a disk image and hands the exchange of the installed application to a
 * detached script. The image is mounted, its application copied to a work folder, and the copy
 * checked for file types and links, signature and version, in that order. Then the installed job
 * definitions are backed up, the script is filled in and launched. The session gate is asked again
 * between the slow steps, because a session may start at any time. Programs, folders and callbacks
 * come from InstallerOptions, which the steps share.
 */
#include "src/platform/macos/dmg_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "libs/trov_common/src/base/debug_form.h"
#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "src/platform/macos/bundle_signature.h"
#include "src/platform/macos/file_copy.h"
#include "src/platform/macos/private_temp_dir.h"
#include "src/platform/macos/update_script.h"
#include "src/platform/process/program.h"

namespace corvend_remote::platform::macos {

using trov_common::Error;
using trov_common::Result;
using trov_common::Status;

namespace {

constexpr char kLogTarget[] = "corvend_remote::platform::macos";

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(trov_common::trim_unicode_space(trov_common::utf8_lossy(bytes)));
}

// Blank-separated for the script: 501 and 502 give "501 502", and no users give an empty text.
std::string join_uids(const std::vector<std::uint32_t>& uids) {
  std::string text;
  for (const std::uint32_t uid : uids) {
    if (!text.empty()) text += ' ';
    text += std::to_string(uid);
  }
  return text;
}

// Returns the removal's error text, empty on success.
std::string remove_tree(const std::string& path) {
  std::error_code ec;
  // The error_code form does not report failures of the file system by exception, and a path that
  // does not exist is no error.
  std::filesystem::remove_all(path, ec);
  return ec ? ec.message() : std::string();
}

void remove_work_dir_logged(const std::string& dir) {
  const std::string error = remove_tree(dir);
  if (!error.empty()) {
    LOG_WARN(kLogTarget, "[root-update] Failed to remove temp dir {}: {}", dir, error);
  }
}

// The installer's variant: mktemp's exit status is not consulted, an empty output is.
Result<std::string> make_work_dir(const InstallerOptions& o) {
  auto run = run_program(o.mktemp_path, {"-d", o.tmp_dir + "/.corvend-remote-update-root-XXXXXX"});
  if (!run) return tl::unexpected(run.error());
  if (!trov_common::is_valid_utf8(run->standard_output)) {
    return trov_common::fail("[root-update] mktemp output error: " +
                             utf8_error_text(run->standard_output));
  }
  std::string dir(trov_common::trim_unicode_space(run->standard_output));
  if (dir.empty()) return trov_common::fail("[root-update] Failed to create temp directory");
  // Sets owner-only access explicitly, whatever mode the folder was created with.
  if (::chmod(dir.c_str(), 0700) != 0) return trov_common::fail_errno(errno);
  return dir;
}

// Without a callback the gate counts as closed, so an update cannot start when nobody can tell
// whether a session is active.
bool gate_open(const InstallerOptions& o) { return o.no_active_session && o.no_active_session(); }

// Whether `path` lies at or below `root`, compared component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Whole components are compared, so "/a/F.framework2" is not within "/a/F.framework", which a
  // plain prefix test would accept. The root itself counts as within.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// realpath needs every component to exist, so a dangling link ends as an error in check_link.
Result<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return trov_common::fail_errno(errno);
  return std::string(buf);
}

// Resolves the link's target completely and demands that the result lies at or below the resolved
// framework root. A chain of links is therefore judged by where it ends.
Status check_link(const std::string& link, const std::string& framework_root) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return trov_common::fail_errno(errno);
  // readlink cuts a long target without notice; a full buffer may hold only part of it and is
  // refused.
  if (static_cast<std::size_t>(n) >= sizeof buf) return trov_common::fail_errno(ENAMETOOLONG);
  std::string target(buf, static_cast<std::size_t>(n));
  // A relative target counts from the folder that holds the link, not from the working directory:
  // "Versions/A" in "/w/F.framework/Current" becomes "/w/F.framework/Versions/A".
  if (target.empty() || target.front() != '/') {
    const std::filesystem::path parent = std::filesystem::path(link).parent_path();
    target = (parent.empty() ? std::filesystem::path("/") : parent) / target;
  }
  auto resolved = canonical(target);
  if (!resolved) return tl::unexpected(resolved.error());
  // The root is resolved too, because a folder above it may be a link, as /tmp is on macOS;
  // otherwise the two paths could not be compared.
  auto root = canonical(framework_root);
  if (!root) return tl::unexpected(root.error());
  if (!within(*resolved, *root)) {
    return trov_common::fail("[root-update] symlink in update bundle: " + link);
  }
  return {};
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return trov_common::fail_errno(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Zero after a normal end, since errno is cleared before each readdir; it is saved because
  // closedir may change it.
  const int saved = errno;
  ::closedir(dir);
  if (saved != 0) return trov_common::fail_errno(saved);
  return names;
}

Status write_new_file(const std::string& path, std::string_view text) {
  // O_EXCL makes the call fail when anything already has this name, a link included, so no
  // existing file is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return trov_common::fail_errno(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes makes no progress; treating it as an I/O error keeps the loop from
      // running forever.
      const int saved = n < 0 ? errno : EIO;
      ::close(fd);
      return trov_common::fail_errno(saved);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return trov_common::fail_errno(errno);
  return {};
}

// Reads the staged bundle's short version and compares it with the link's.
Status check_staged_version(const std::string& info_plist, const std::string& expected,
                            const InstallerOptions& o) {
  auto run = run_program(o.plistbuddy_path, {"-c", "Print :CFBundleShortVersionString", info_plist},
                         ProgramLookup::kExactPath, StandardError::kCapture);
  if (!run) return tl::unexpected(run.error());
  if (!run->exited_zero()) {
    return trov_common::fail("[root-update] failed to read staged bundle version: " +
                             trimmed_lossy(run->standard_error));
  }
  if (!trov_common::is_valid_utf8(run->standard_output)) {
    return trov_common::fail("[root-update] staged bundle version is not UTF-8: " +
                             utf8_error_text(run->standard_output));
  }
  // The view points into the output held by run and is valid only as long as run is.
  const std::string_view found = trov_common::trim_unicode_space(run->standard_output);
  if (found.empty()) return trov_common::fail("[root-update] staged bundle version is empty");
  // The comparison is textual: "1.2" and "1.2.0" are different versions here.
  if (found != expected) {
    return trov_common::fail(
        fmt::format("[root-update] staged bundle version mismatch: expected {}, found {}",
                    trov_common::debug_quoted(expected), trov_common::debug_quoted(found)));
  }
  return {};
}

}  // namespace

// The tools are given by absolute path, so the PATH of the process has no say in which program
// runs. The folders and callbacks are plain members, so a caller can point the whole installation
// at another tree or replace the wait, the launch and the signature check.
InstallerOptions::InstallerOptions()
    : mktemp_path("/usr/bin/mktemp"),
      hdiutil_path("/usr/bin/hdiutil"),
      ditto_path("/usr/bin/ditto"),
      plistbuddy_path("/usr/libexec/PlistBuddy"),
      chmod_path("/bin/chmod"),
      bash_path("/bin/bash"),
      applications_dir("/Applications"),
      library_dir("/Library"),
      tmp_dir("/tmp"),
      app_name([] { return trov_common::paths::app_name_setting(); }),
      sleep([](std::chrono::seconds d) { std::this_thread::sleep_for(d); }),
      launch(spawn_detached),
      verify_signature([](const std::string& bundle) { return verify_bundle_signature(bundle); }) {}

// The name becomes part of paths and a value in the update script. Only ASCII letters, digits,
// "-", "." and "_" pass, so blanks, quotes and slashes are refused. The explicit ranges keep the
// result independent of the locale.
bool is_safe_app_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// To be created only after a successful attach, since the destructor detaches whatever is mounted
// at mount_dir.
DetachDmgGuard::DetachDmgGuard(std::string hdiutil_path, std::string mount_dir)
    : hdiutil_path_(std::move(hdiutil_path)), mount_dir_(std::move(mount_dir)) {}

// The detach has to come first, because a folder cannot be removed while it is a mount point. Both
// results are ignored; a destructor has no caller to report to.
DetachDmgGuard::~DetachDmgGuard() {
  (void)run_program(hdiutil_path_, {"detach", mount_dir_, "-force"});
  // rmdir only: should the detach have failed, the image's files are still below.
  (void)::rmdir(mount_dir_.c_str());
}

// Mounts the image at a fresh private folder, copies the application out and unmounts again on
// return. What remains is "<name>.app" in work_dir; it has not been checked in any way yet.
Status extract_app_from_dmg(const std::string& image_path, const std::string& work_dir,
                            const InstallerOptions& o) {
  auto mk = run_program(o.mktemp_path, {"-d", o.tmp_dir + "/.corvend-remote-mount-XXXXXX"});
  if (!mk) return tl::unexpected(mk.error());
  if (!mk->exited_zero())
    return trov_common::fail("Failed to create a private DMG mount directory");
  if (!trov_common::is_valid_utf8(mk->standard_output)) {
    return trov_common::fail("Invalid DMG mount directory: " +
                             utf8_error_text(mk->standard_output));
  }
  // mktemp ends its output with a line break, which must not become part of the path.
  const std::string mount_dir(trov_common::trim_unicode_space(mk->standard_output));
  if (mount_dir.empty()) return trov_common::fail("Failed to create a private DMG mount directory");

  auto attach =
      run_program(o.hdiutil_path, {"attach", "-nobrowse", "-mountpoint", mount_dir, image_path});
  if (!attach) return tl::unexpected(attach.error());
  if (!attach->exited_zero()) {
    (void)::rmdir(mount_dir.c_str());
    return trov_common::fail(fmt::format("Failed to attach DMG image at {}: {}", image_path,
                                         exit_status_debug(attach->wait_status)));
  }
  // From here on every return detaches the image, so nothing after this call may read from the
  // mount.
  const DetachDmgGuard guard(o.hdiutil_path, mount_dir);

  const std::string name = o.app_name();
  const std::string source = mount_dir + "/" + name + ".app";
  const std::string destination = work_dir + "/" + name + ".app";
  auto copy = run_program(o.ditto_path, {source, destination});
  if (!copy) return tl::unexpected(copy.error());
  if (!copy->exited_zero()) {
    return trov_common::fail(fmt::format("Failed to copy application from {} to {}: {}", source,
                                         destination, exit_status_debug(copy->wait_status)));
  }
  struct stat st {};
  // An exit status of zero alone is not taken as proof that the copy exists.
  if (::stat(destination.c_str(), &st) != 0) {
    return trov_common::fail("Copy operation failed - destination not found at " + destination);
  }
  return {};
}

// Accepts regular files, folders, and links that check_link passes; the first other entry ends the
// walk with an error. Without a framework root in force, a link is refused outright.
Status check_staged_bundle_tree(const std::string& path,
                                const std::optional<std::string>& framework_root) {
  struct Pending {
    std::string path;
    std::optional<std::string> framework_root;
  };
  // Iterative depth-first walk in listing order: an image's tree may be arbitrarily deep.
  std::vector<Pending> stack{{path, framework_root}};
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    // lstat looks at the link itself, so the walk never descends through one.
    if (::lstat(item.path.c_str(), &st) != 0) return trov_common::fail_errno(errno);
    if (S_ISREG(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      auto names = list_dir(item.path);
      if (!names) return tl::unexpected(names.error());
      // Pushed in reverse so that the stack hands the entries back in listing order: for a, b, c
      // the pushes are c, b, a, and a is examined first.
      for (auto it = names->rbegin(); it != names->rend(); ++it) {
        std::string child = item.path + "/" + *it;
        std::optional<std::string> root = item.framework_root;
        // The nearest name ending in ".framework" replaces the inherited root for itself and
        // everything below it. Links in a nested framework are thus measured against that one, not
        // against the outer.
        if (trov_common::is_valid_utf8(*it) && it->ends_with(".framework")) root = child;
        stack.push_back({std::move(child), std::move(root)});
      }
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!item.framework_root) {
        return trov_common::fail("[root-update] symlink outside framework: " + item.path);
      }
      if (auto ok = check_link(item.path, *item.framework_root); !ok) return ok;
      continue;
    }
    return trov_common::fail("[root-update] unsupported file in update bundle: " + item.path);
  }
  return {};
}

// A missing plist stops the update, because the script would have nothing to restore. lstat is
// used so that a link at this path is refused as not being a regular file.
Status backup_installed_plist(const std::string& installed_path, const std::string& backup_path) {
  struct stat st {};
  if (::lstat(installed_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return trov_common::fail("[root-update] required installed plist is missing: " +
                               installed_path);
    }
    return trov_common::fail_errno(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return trov_common::fail("[root-update] plist is not a regular file: " + installed_path);
  }
  return copy_file_with_metadata(installed_path, backup_path);
}

// Success means that the script was launched, not that the update is installed. Up to the launch,
// the installed application and job definitions are only read; all new files go to work_dir or the
// mount folder.
Status install_update_from_dmg(const std::string& image_path, const std::string& expected_version,
                               const InstallerOptions& o) {
  const std::string name = o.app_name();
  if (!is_safe_app_name(name)) return trov_common::fail("[root-update] unsafe application name");
  // Every later step reads the name from here, so a change of the setting cannot split them.
  InstallerOptions opts = o;
  opts.app_name = [name] { return name; };

  auto work = make_work_dir(opts);
  if (!work) return tl::unexpected(work.error());
  const std::string& work_dir = *work;
  LOG_INFO(kLogTarget, "[root-update] Starting silent root update from {}", image_path);

  // Asked before the image is mounted, so that a deferred update does not pay for the copy.
  if (!gate_open(opts)) {
    return trov_common::fail("[root-update] Active session detected, deferring update.");
  }
  struct stat st {};
  if (::stat(work_dir.c_str(), &st) != 0) {
    return trov_common::fail("[root-update] Temp directory does not exist: " +
                             trov_common::debug_quoted(work_dir));
  }
  if (auto ok = extract_app_from_dmg(image_path, work_dir, opts); !ok) return ok;
  const std::string app_path = opts.applications_dir + "/" + name + ".app";
  const std::string staged = work_dir + "/" + name + ".app";
  LOG_INFO(kLogTarget, "[root-update] DMG extracted to {}", staged);

  // Must precede the signature check and the version query, which open files inside the bundle.
  if (auto ok = check_staged_bundle_tree(staged, std::nullopt); !ok) return ok;
  // Nothing in the bundle is read or run before its signature holds.
  if (auto ok = opts.verify_signature(staged); !ok) {
    remove_work_dir_logged(work_dir);
    return ok;
  }
  // Comes after the signature check, so the version compared belongs to a bundle that has already
  // been accepted.
  if (auto ok = check_staged_version(staged + "/Contents/Info.plist", expected_version, opts);
      !ok) {
    remove_work_dir_logged(work_dir);
    return ok;
  }

  for (const std::string& leftover : {app_path + ".bak", app_path + ".failed-update"}) {
    // lstat also finds a dangling link. Only ENOENT lets the loop go on; any other error means the
    // path's state is unknown, and the update stops.
    if (::lstat(leftover.c_str(), &st) == 0) {
      (void)remove_tree(work_dir);
      return trov_common::fail(
          "[root-update] stale application recovery path requires inspection: " + leftover);
    }
    if (errno != ENOENT) {
      const int saved = errno;
      (void)remove_tree(work_dir);
      return trov_common::fail_errno(saved);
    }
  }

  const std::string bundle_id(trov_common::paths::kBundleId);
  // With the default library folder, these are the same paths that default_launchd_plist_targets
  // builds, so both places must change together.
  const std::string daemon_plist =
      opts.library_dir + "/LaunchDaemons/" + bundle_id + ".service.plist";
  const std::string agent_plist = opts.library_dir + "/LaunchAgents/" + bundle_id + ".agent.plist";
  const std::string daemon_backup = work_dir + "/daemon_plist.bak";
  const std::string agent_backup = work_dir + "/agent_plist.bak";
  if (auto ok = backup_installed_plist(daemon_plist, daemon_backup); !ok) return ok;
  if (auto ok = backup_installed_plist(agent_plist, agent_backup); !ok) return ok;

  const std::string staged_service = staged + "/Contents/MacOS/service";
  if (::stat(staged_service.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return trov_common::fail("[root-update] staged service binary is missing: " + staged_service);
  }
  if (!gate_open(opts)) {
    (void)remove_tree(work_dir);
    return trov_common::fail(
        "[root-update] Active session detected after extraction, deferring update.");
  }
  // A session that begins during the copy may not show at once; after the pause the gate is asked
  // again.
  opts.sleep(std::chrono::seconds(3));
  if (!gate_open(opts)) {
    return trov_common::fail("[root-update] active session started before update launch");
  }

  // Taken before the script is written, because the list becomes part of its text. Without a
  // callback it is empty.
  const std::vector<std::uint32_t> uids =
      opts.gui_session_uids ? opts.gui_session_uids() : std::vector<std::uint32_t>{};
  UpdateScriptValues values;
  values.agent_plist = agent_plist;
  values.gui_uids = join_uids(uids);
  values.agent_label = bundle_id + ".agent";
  values.app_name = name;
  values.daemon_label = bundle_id + ".service";
  values.daemon_plist = daemon_plist;
  values.work_dir = work_dir;
  values.app_path = app_path;
  values.daemon_plist_backup = daemon_backup;
  values.agent_plist_backup = agent_backup;
  values.staged_app = staged;
  auto script = fill_update_script(values);
  if (!script) return tl::unexpected(script.error());
  // The script lies beside the staged bundle and the backups it names, so work_dir must outlive
  // this call once the script is launched.
  const std::string script_path = work_dir + "/corvend_remote_update.sh";
  if (auto ok = write_new_file(script_path, *script); !ok) return ok;

  // The file was created with mode 0666 less the umask, hence without execute permission.
  auto chmod = run_program(opts.chmod_path, {"+x", script_path});
  if (!chmod) return tl::unexpected(chmod.error());
  if (!chmod->exited_zero()) {
    return trov_common::fail("[root-update] failed to make update script executable: " +
                             exit_status_text(chmod->wait_status));
  }
  const std::vector<std::uint32_t> uids_again =
      opts.gui_session_uids ? opts.gui_session_uids() : std::vector<std::uint32_t>{};
  // The script holds the first list, so a user who logged in or out since then would make it
  // wrong. The order counts too: 501, 502 against 502, 501 is a change.
  if (uids_again != uids) {
    return trov_common::fail("[root-update] GUI session set changed before update launch");
  }
  // The last question before the launch, after all slower steps, to keep the gap in which a
  // session can start unnoticed short.
  if (!gate_open(opts)) {
    return trov_common::fail("[root-update] active session started before update launch");
  }
  auto launched = opts.launch(opts.bash_path, {script_path});
  if (!launched) return tl::unexpected(launched.error());
  LOG_INFO(kLogTarget, "[root-update] Update script launched.");
  return {};
}

}  // namespace corvend_remote::platform::macos
