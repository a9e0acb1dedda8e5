/*
 * Runs the code that creates, checks and empties a socket's parent folder against real
 * directories, files, links and sockets below the fixture's root_. Two tables drive
 * secure_socket_dir and remove_dir_entry_at: a case's prepare step lays out the disk, the function
 * runs, and then its exact error text or the state it left is compared. The plain tests add bad
 * paths, the stale socket cleanup, which tells of trouble only in the log, and the scrub, which
 * returns it. Cases that need a folder owned by somebody else run only as root.
 */
#include "src/ipc/fs/socket_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <ostream>

#include "libs/trov_common/src/log/log.h"
#include "tests/ipc/fs/fs_test_util.h"

namespace corvend_remote::ipc::ipc_fs {
namespace {

using testing::exists;
using testing::lstat_of;
using testing::read;
using testing::write;
using trov_common::log::CaptureForTesting;

// The same number stands in the expected text of ForeignOrdinaryRefused ("got 501"), so the two
// must change together.
constexpr uid_t kOtherUid = 501;

// Either error is set, and then repaired, mode and owner are not looked at, or it stays null and
// those three describe the folder after the call. The table names its fields, and designated
// initialisers must keep the order declared here.
struct DirCase {
  const char* label;
  const char* postfix;
  // Prepares <root>/d (the folder of <root>/d/ipc<postfix>); may be empty.
  std::function<void(const std::string& dir)> prepare = {};
  mode_t umask_value = 022;
  bool needs_root = false;
  // Expected: the error text with "@DIR@" for the folder, or the folder's state.
  const char* error = nullptr;
  // Compared with the value the call returns: true when an owner or mode had to be corrected,
  // false for a folder that was right or was created right.
  bool repaired = false;
  // Compared with all twelve permission bits, so a sticky bit left from 01777 would show.
  mode_t mode = 0;
  uid_t owner = 0;
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << c.label; }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Each round searches from the start again, so the loop ends only when `to` does not itself
  // contain `from`.
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

void make_dir(const std::string& dir, mode_t mode, uid_t owner) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // mkdir's mode is cut by the process mask and chmod's is not. With mask 022, asking mkdir for
  // 0777 would give 0755.
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  ASSERT_EQ(::chown(dir.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

class SocketDirTest : public testing::TempDirTest {};

class SecureSocketDirTest : public testing::TempDirTest,
                            public ::testing::WithParamInterface<DirCase> {};

TEST_P(SecureSocketDirTest, OpensChecksAndRepairs) {
  const DirCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to own files as others";
  const std::string dir = path("d");
  if (c.prepare) c.prepare(dir);
  // The mask belongs to the whole process, so it is changed around this one call and put back
  // before an assertion can leave the test.
  const mode_t old_umask = ::umask(c.umask_value);
  CaptureForTesting capture;
  auto result = secure_socket_dir(c.postfix, dir + "/ipc" + c.postfix);
  ::umask(old_umask);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, replace_all(c.error, "@DIR@", dir));
    return;
  }
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, c.repaired);
  const struct stat st = lstat_of(dir);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  EXPECT_EQ(st.st_uid, c.owner);
  EXPECT_EQ(capture.entries().size(), 0u);
}

// A new folder belongs to the effective uid of its maker, so this is the owner expected where the
// call creates the folder or finds it already ours. Under root it is 0.
const uid_t kSelf = ::geteuid();

// The postfix picks the wanted mode: 0711 for "_service" and "_uinput_1", 0700 for "" and "_x".
// Under mask 077 a mkdir with 0711 yields 0711 & ~077 = 0700, so the tight case counts as
// repaired. Owners are treated by channel too: a foreign folder is handed to root for a protected
// channel but refused for an ordinary one, where the text names uid 0 because that case runs only
// as root.
INSTANTIATE_TEST_SUITE_P(
    Folders, SecureSocketDirTest,
    ::testing::Values(
        DirCase{.label = "CreatedProtected",
                .postfix = "_service",
                .umask_value = 0,
                .mode = 0711,
                .owner = kSelf},
        DirCase{.label = "CreatedOrdinary",
                .postfix = "",
                .umask_value = 0,
                .mode = 0700,
                .owner = kSelf},
        // The creation mask takes bits away; the mode step puts them back.
        DirCase{.label = "CreatedUnderTightMask",
                .postfix = "_uinput_1",
                .umask_value = 077,
                .repaired = true,
                .mode = 0711,
                .owner = kSelf},
        DirCase{.label = "AlreadyRight",
                .postfix = "_service",
                .prepare = [](const std::string& d) { make_dir(d, 0711, ::geteuid()); },
                .mode = 0711,
                .owner = kSelf},
        DirCase{.label = "WrongModeRepaired",
                .postfix = "_service",
                .prepare = [](const std::string& d) { make_dir(d, 01777, ::geteuid()); },
                .repaired = true,
                .mode = 0711,
                .owner = kSelf},
        DirCase{.label = "OrdinaryModeRepaired",
                .postfix = "_x",
                .prepare = [](const std::string& d) { make_dir(d, 0755, ::geteuid()); },
                .repaired = true,
                .mode = 0700,
                .owner = kSelf},
        DirCase{.label = "ForeignProtectedGivenToRoot",
                .postfix = "_service",
                .prepare = [](const std::string& d) { make_dir(d, 0777, kOtherUid); },
                .needs_root = true,
                .repaired = true,
                .mode = 0711,
                .owner = 0},
        DirCase{.label = "ForeignOrdinaryRefused",
                .postfix = "",
                .prepare = [](const std::string& d) { make_dir(d, 0700, kOtherUid); },
                .needs_root = true,
                .error = "unsafe ipc parent owner, postfix=, expected uid 0, got 501: @DIR@"},
        DirCase{.label = "SymlinkRefused",
                .postfix = "_service",
                .prepare =
                    [](const std::string& d) {
                      // The target has the right mode and owner, so the link is the only ground
                      // for refusal.
                      make_dir(d + "-real", 0711, ::geteuid());
                      ASSERT_EQ(::symlink((d + "-real").c_str(), d.c_str()), 0);
                    },
                .error = "failed to open ipc parent dir (no-follow): postfix=_service, "
                         "parent=@DIR@, err=Not a directory"},
        DirCase{.label = "DanglingSymlinkRefused",
                .postfix = "_service",
                .prepare =
                    [](const std::string& d) {
                      // The link occupies the name although its target is absent, so mkdir cannot
                      // create the folder, and the error comes from the open that follows.
                      ASSERT_EQ(::symlink((d + "-nowhere").c_str(), d.c_str()), 0);
                    },
                .error = "failed to open ipc parent dir (no-follow): postfix=_service, "
                         "parent=@DIR@, err=Not a directory"},
        DirCase{.label = "FileInTheWay",
                .postfix = "_service",
                .prepare = [](const std::string& d) { testing::write(d, "x"); },
                .error = "failed to open ipc parent dir (no-follow): postfix=_service, "
                         "parent=@DIR@, err=Not a directory"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(SocketDirTest, SecureSocketDirReportsMkdirAndPathErrors) {
  // Without a slash there is no parent part to work on, and the path is refused as it stands.
  auto no_parent = secure_socket_dir("_service", "ipc_service");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "invalid ipc path: ipc_service");

  // Two levels are absent here and mkdir creates one at a time, so it fails with ENOENT.
  const std::string deep = path("missing/d");
  auto mkdir_failed = secure_socket_dir("_service", deep + "/ipc_service");
  ASSERT_FALSE(mkdir_failed);
  EXPECT_EQ(mkdir_failed.error().message,
            "failed to mkdir ipc parent dir: postfix=_service, parent=" + deep +
                ", err=No such file or directory");
}

// ---- remove_dir_entry_at ----

struct EntryCase {
  const char* label;
  const char* name;
  std::function<void(const std::string& entry)> prepare;
  const char* error;  // "@DIR@" stands for the folder; nullptr: success
  bool remains = false;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }

class RemoveDirEntryTest : public testing::TempDirTest,
                           public ::testing::WithParamInterface<EntryCase> {};

TEST_P(RemoveDirEntryTest, RemovesOneEntryWithoutFollowingLinks) {
  const EntryCase& c = GetParam();
  const std::string entry = path(c.name);
  if (c.prepare) c.prepare(entry);
  // The entry is looked up relative to this descriptor; root_ goes along as the text shown after
  // "parent=" in errors.
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto result = remove_dir_entry_at(fd, root_, c.name);
  ::close(fd);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, replace_all(c.error, "@DIR@", root_));
  } else {
    EXPECT_TRUE(result) << result.error().message;
  }
  EXPECT_EQ(exists(entry), c.remains);
}

// An absent entry counts as success, as does an empty directory, while a directory with content is
// refused rather than emptied.
INSTANTIATE_TEST_SUITE_P(
    Entries, RemoveDirEntryTest,
    ::testing::Values(
        EntryCase{"File", "ipc_service", [](const std::string& e) { testing::write(e, "x"); },
                  nullptr},
        EntryCase{"Missing", "ipc_service", nullptr, nullptr},
        EntryCase{"Socket", "ipc_service",
                  [](const std::string& e) {
                    // Binding creates the socket file and closing the descriptor leaves it there,
                    // just as a server that died would.
                    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un addr{};
                    addr.sun_family = AF_UNIX;
                    std::strncpy(addr.sun_path, e.c_str(), sizeof addr.sun_path - 1);
                    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                    ::close(s);
                  },
                  nullptr},
        EntryCase{"SymlinkGoesTargetStays", "ipc_service",
                  [](const std::string& e) {
                    testing::write(e + "-target", "keep");
                    ASSERT_EQ(::symlink((e + "-target").c_str(), e.c_str()), 0);
                  },
                  nullptr},
        EntryCase{"EmptyDirectory", "ipc_service",
                  [](const std::string& e) { ASSERT_EQ(::mkdir(e.c_str(), 0700), 0); }, nullptr},
        EntryCase{"FullDirectory", "ipc_service",
                  [](const std::string& e) {
                    ASSERT_EQ(::mkdir(e.c_str(), 0700), 0);
                    testing::write(e + "/inner", "x");
                  },
                  "failed to remove preexisting ipc parent dir entry by fd: parent=@DIR@, "
                  "entry=ipc_service, err=Directory not empty",
                  true},
        EntryCase{"Slash", "sub/ipc_service", nullptr,
                  "invalid ipc parent entry name (contains '/'): parent=@DIR@, "
                  "entry=sub/ipc_service"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(SocketDirTest, RemoveDirEntryRefusesANulInTheName) {
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // This is the name a C call would see, since it stops reading at the NUL. If the whole name were
  // handed on, this file would be the one deleted.
  write(path("ipc"), "x");
  // The length 5 covers i, p, c, the NUL and x; without it the view would end after "ipc".
  auto result = remove_dir_entry_at(fd, root_, std::string_view("ipc\0x", 5));
  ::close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid ipc parent entry name: parent=" + root_ +
                                        ", entry=" + std::string("ipc\0x", 5) +
                                        ", err=file name contained an unexpected NUL byte");
  EXPECT_TRUE(exists(path("ipc")));
}

// ---- stale socket and scrub ----

TEST_F(SocketDirTest, StaleSocketCleanup) {
  const std::string dir = path("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
  const std::string socket_path = dir + "/ipc_service";
  write(socket_path, "left over");
  write(socket_path + ".pid", "4242");
  {
    CaptureForTesting capture;
    remove_stale_socket("_service", socket_path);
    EXPECT_FALSE(exists(socket_path));
    EXPECT_TRUE(exists(socket_path + ".pid"));  // the pid file is rewritten later, not removed
    EXPECT_EQ(capture.entries().size(), 0u);
  }
  {
    CaptureForTesting capture;
    remove_stale_socket("_service", path("gone") + "/ipc_service");  // no folder: nothing to do
    EXPECT_EQ(capture.entries().size(), 0u);
  }
  {
    // The name is free again after the first block, so a directory can take it. Having content, it
    // cannot be removed, and the failure appears as a single Debug record, with the message of
    // remove_dir_entry_at wrapped inside.
    ASSERT_EQ(::mkdir(socket_path.c_str(), 0700), 0);
    write(socket_path + "/inner", "x");
    CaptureForTesting capture;
    remove_stale_socket("_service", socket_path);
    ASSERT_EQ(capture.entries().size(), 1u);
    const auto e = capture.entries()[0];
    EXPECT_EQ(e.level, trov_common::log::Level::Debug);
    EXPECT_EQ(e.target, "corvend_remote::ipc::ipc_fs");
    EXPECT_EQ(e.message,
              "Failed to remove stale ipc socket via secure parent fd: postfix=_service, "
              "err=failed to remove preexisting ipc parent dir entry by fd: parent=" +
                  dir + ", entry=ipc_service, err=Directory not empty");
    EXPECT_TRUE(exists(socket_path + "/inner"));
  }
}

TEST_F(SocketDirTest, StaleSocketCleanupRefusesASymlinkedFolder) {
  const std::string real = path("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0711), 0);
  // Would be removed if the link were followed; it must outlive the call.
  write(real + "/ipc_service", "x");
  ASSERT_EQ(::symlink(real.c_str(), path("d").c_str()), 0);
  CaptureForTesting capture;
  remove_stale_socket("_service", path("d") + "/ipc_service");
  EXPECT_TRUE(exists(real + "/ipc_service"));
  EXPECT_TRUE(
      capture.contains("failed to open ipc parent dir for stale socket cleanup (no-follow)"));
}

TEST_F(SocketDirTest, ScrubRemovesSocketAndPidFile) {
  const std::string dir = path("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
  write(dir + "/ipc_service", "x");
  write(dir + "/ipc_service.pid", "1");
  write(dir + "/other", "stays");
  ASSERT_TRUE(scrub_socket_dir("_service", dir + "/ipc_service"));
  EXPECT_FALSE(exists(dir + "/ipc_service"));
  EXPECT_FALSE(exists(dir + "/ipc_service.pid"));
  EXPECT_TRUE(exists(dir + "/other"));
  // Nothing left to remove is no error.
  EXPECT_TRUE(scrub_socket_dir("_service", dir + "/ipc_service"));
}

TEST_F(SocketDirTest, ScrubFailures) {
  // A missing folder is an error for the scrub, whereas remove_stale_socket passes over it without
  // a word.
  auto missing = scrub_socket_dir("_service", path("gone") + "/ipc_service");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "failed to open ipc parent dir for scrub (no-follow): "
            "postfix=_service, parent=" +
                path("gone") + ", err=No such file or directory");
  const std::string dir = path("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0711), 0);
  // There is no socket entry here, which alone would be no error, so the failure can come only
  // from the pid entry.
  ASSERT_EQ(::mkdir((dir + "/ipc_service.pid").c_str(), 0700), 0);
  write(dir + "/ipc_service.pid/x", "x");
  auto full = scrub_socket_dir("_service", dir + "/ipc_service");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message,
            "failed to remove preexisting ipc parent dir entry by fd: parent=" + dir +
                ", entry=ipc_service.pid, err=Directory not empty");
}

}  // namespace
}  // namespace corvend_remote::ipc::ipc_fs
