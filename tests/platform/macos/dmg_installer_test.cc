/*
 * Runs the installer against real ext4 images that are loop-mounted through fake image tools, with
 * paths, session queries, waiting and launching replaced through the options. A test builds a
 * bundle tree, seals it, packs it into an image and calls the installer. It then checks the error
 * text, the folders left in tmp and the recorded launches. Session answers come from queues that
 * the installer's calls use up one by one, so a test chooses which check fails by position. The
 * fixture skips its tests where mounting is not possible.
 */
#include "src/platform/macos/dmg_installer.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/macos/bundle_signature.h"
#include "src/platform/process/program.h"
#include "tests/platform/macos/bundle_seal.h"
#include "tests/platform/process/process_test_util.h"

namespace corvend_remote::platform::macos {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScratchDir;

// Mounts made by the image tool stand-in stay in this process's own mount namespace.
const bool kPrivateMounts = [] {
  // Both unshare and mount need privileges. A false result makes the fixture skip its tests.
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // A new namespace starts with copies of the old mounts that can still share events with them.
  // Without the recursive switch to private, a loop mount made by a test could appear on the host
  // as well. The fake tools are child processes and inherit this namespace, so their mounts are
  // visible to the tests.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

void write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty text, so comparisons with non-empty text fail for
// a missing file too.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat so that a link with no target still counts as present; stat would follow it and
// report nothing there.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, and callers compare the result with literal lists. The
  // sort is by byte, so upper case comes before lower case.
  std::sort(names.begin(), names.end());
  return names;
}

// The value stands on its own line after the key because the fake PlistBuddy reads by line and
// only accepts a string element on a line after the key's.
std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// The image tools are absent here; these fakes stand in for them at the tool paths.
constexpr char kFakeHdiutil[] =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  attach) [ \"$2\" = -nobrowse ] && [ \"$3\" = -mountpoint ] || exit 2\n"
    "    exec mount -o loop,ro,nosuid,nodev \"$5\" \"$4\" ;;\n"
    "  detach) exec umount -l \"$2\" ;;\n"
    "esac\nexit 2\n";
// With -a, links stay links and modes are kept. Following links here would hide them from the tree
// check, and altered modes would no longer match the seal.
constexpr char kFakeDitto[] = "#!/bin/sh\nexec cp -a -- \"$1\" \"$2\"\n";
// Takes "Print :Key" as its second argument and the plist as its third. The numbers in substr
// strip the tags: in "<string>1.4.2</string>" the match is 22 long, the opening tag takes 8 and
// both tags 17, which leaves 5 characters, "1.4.2". In awk, exit still runs the END block, so the
// done flag keeps a successful read from also printing the error.
constexpr char kFakePlistBuddy[] =
    "#!/bin/sh\n"
    "key=${2#Print :}\n"
    "awk -v key=\"<key>$key</key>\" -v name=\"$key\" '\n"
    "  found && match($0, /<string>.*<\\/string>/) {\n"
    "    print substr($0, RSTART + 8, RLENGTH - 17); done = 1; exit }\n"
    "  index($0, key) { found = 1 }\n"
    "  END { if (!done) { print \"Print: Entry, \\\":\" name \"\\\", Does Not Exist\" > "
    "\"/dev/stderr\"; exit 1 } }' \"$3\"\n";

// Gives each test its own folder tree and options that point into it. The option callbacks read
// the members below when they are called, so a test can set names, gates and user lists after
// SetUp has run.
class DmgInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body does not run, so nothing further down has to
    // cope with missing privileges.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop mounts of disk images)";
    if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control here";
    if (!kPrivateMounts) GTEST_SKIP() << "no private mount namespace";
    for (const char* sub : {"tmp", "Applications", "Library", "Library/LaunchDaemons",
                            "Library/LaunchAgents", "tools", "trees"}) {
      fs::create_directories(dir_ / sub);
    }
    write(dir_ / "tools/hdiutil", kFakeHdiutil, 0755);
    write(dir_ / "tools/ditto", kFakeDitto, 0755);
    write(dir_ / "tools/PlistBuddy", kFakePlistBuddy, 0755);
    write(daemon_plist(), "<plist>daemon</plist>\n");
    write(agent_plist(), "<plist>agent</plist>\n");
    // Plays the installed application. Tests that reach the launch check that it is still in
    // place.
    fs::create_directories(dir_ / "Applications/CorvendRemote.app/Contents");

    options_.hdiutil_path = dir_ / "tools/hdiutil";
    options_.ditto_path = dir_ / "tools/ditto";
    options_.plistbuddy_path = dir_ / "tools/PlistBuddy";
    options_.applications_dir = dir_ / "Applications";
    options_.library_dir = dir_ / "Library";
    options_.tmp_dir = dir_ / "tmp";
    options_.app_name = [this] { return app_name_; };
    // Each call takes one answer from the front of the queue, and an empty queue means no active
    // session. With {true, false} the first check passes, the second fails and later ones would
    // pass again. Calls are counted even when the queue is empty.
    options_.no_active_session = [this] {
      ++gate_calls_;
      if (gate_.empty()) return true;
      const bool open = gate_.front();
      gate_.pop_front();
      return open;
    };
    // Each call uses up one list. Once the queue is empty the answer is a steady {501}, so tests
    // that set no lists see an unchanged set of users.
    options_.gui_session_uids = [this] {
      if (uid_lists_.empty()) return std::vector<std::uint32_t>{501};
      auto uids = uid_lists_.front();
      uid_lists_.pop_front();
      return uids;
    };
    // Recording the duration instead of waiting keeps the tests quick and lets them check the
    // requested delay.
    options_.sleep = [this](std::chrono::seconds d) { slept_.push_back(d); };
    // Nothing is started. The program and its arguments are stored in one flat list, so an empty
    // list proves that no launch was requested.
    options_.launch = [this](const std::string& program, const std::vector<std::string>& args) {
      launches_.push_back(program);
      for (const auto& a : args) launches_.push_back(a);
      return trov_common::Result<pid_t>(4242);
    };
    // The key is captured by value because the callback outlives this local variable. Passing it
    // explicitly makes the tests independent of the key built into the product.
    const auto key = testing::key_from_hex(testing::kTestSigningPublicKey);
    options_.verify_signature = [key](const std::string& bundle) {
      return verify_bundle_signature(bundle, key);
    };
  }

  std::string daemon_plist() const {
    return dir_ / "Library/LaunchDaemons/io.corvend.remote.service.plist";
  }
  std::string agent_plist() const {
    return dir_ / "Library/LaunchAgents/io.corvend.remote.agent.plist";
  }
  std::string app_path() const { return dir_ / "Applications/CorvendRemote.app"; }

  // A sealed bundle tree, for `edit` to change before the image is made.
  std::string bundle_tree(const std::string& version = "1.4.2") {
    // The counter gives every tree its own folder, so a test can build several without mixing
    // their files or images.
    const std::string root = dir_ / ("trees/t" + std::to_string(trees_++));
    const std::string app = root + "/CorvendRemote.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/Resources");
    fs::create_directories(app + "/Contents/Frameworks/Lib.framework/Versions/A");
    write(app + "/Contents/Info.plist", info_plist(version));
    write(app + "/Contents/MacOS/CorvendRemote", "#!/bin/sh\nexit 0\n", 0755);
    write(app + "/Contents/MacOS/service", "#!/bin/sh\nexit 0\n", 0755);
    write(app + "/Contents/Resources/icon", "icon");
    write(app + "/Contents/Frameworks/Lib.framework/Versions/A/Lib", "lib", 0755);
    // These two links form the usual framework layout: Lib leads to Versions/Current/Lib, and
    // Current leads to A. Both targets are relative and stay inside Lib.framework, so the tree
    // check has to accept them.
    fs::create_symlink("A", app + "/Contents/Frameworks/Lib.framework/Versions/Current");
    fs::create_symlink("Versions/Current/Lib", app + "/Contents/Frameworks/Lib.framework/Lib");
    // Returns the folder around the bundle, not the bundle. Its contents become the top level of
    // the image, which puts CorvendRemote.app at the root of the mounted volume.
    return root;
  }
  static std::string app_in(const std::string& tree) { return tree + "/CorvendRemote.app"; }

  // Sealing happens here by default, just before packing, so edits made to the tree earlier are
  // covered by the seal. Pass false when the tree was sealed before the edit and has to stay
  // mismatched.
  std::string image_of(const std::string& tree, bool seal = true) {
    if (seal) {
      const std::string error = testing::seal_bundle(app_in(tree));
      EXPECT_EQ(error, "");
    }
    // The image lies beside the tree, not in it, so it does not become part of its own contents.
    // The -d option fills the file system from the folder without mounting it, and -F lets mkfs
    // work on a plain file.
    const std::string image = tree + ".img";
    auto run = run_program("/sbin/mkfs.ext4", {"-q", "-F", "-d", tree, image, "16M"},
                           ProgramLookup::kExactPath, StandardError::kCapture);
    EXPECT_TRUE(run && run->exited_zero()) << (run ? run->standard_error : run.error().message);
    return image;
  }

  // Work folders are found by their name prefix, as a test does not know the full name the
  // installer picked. The result is empty when no folder was made or when it was removed again.
  std::vector<std::string> work_dirs() const {
    std::vector<std::string> dirs;
    for (const auto& name : names_in(dir_ / "tmp")) {
      if (name.starts_with(".corvend-remote-update-root-")) dirs.push_back(dir_ / "tmp/" + name);
    }
    return dirs;
  }
  bool mount_dirs_left() const {
    for (const auto& name : names_in(dir_ / "tmp")) {
      if (name.starts_with(".corvend-remote-mount-")) return true;
    }
    return false;
  }

  ScratchDir dir_;
  std::string app_name_ = "CorvendRemote";
  InstallerOptions options_;
  std::deque<bool> gate_;
  int gate_calls_ = 0;
  std::deque<std::vector<std::uint32_t>> uid_lists_;
  std::vector<std::chrono::seconds> slept_;
  std::vector<std::string> launches_;
  int trees_ = 0;
};

TEST_F(DmgInstallerTest, StagesTheBundleWritesTheScriptAndLaunchesIt) {
  // Two equal lists serve the two queries, one early and one before the launch. If they differed,
  // the installer would give up.
  uid_lists_ = {{0, 501}, {0, 501}};
  const std::string image = image_of(bundle_tree());
  auto installed = install_update_from_dmg(image, "1.4.2", options_);
  ASSERT_TRUE(installed) << installed.error().message;

  const auto dirs = work_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string work = dirs[0];
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the folder must be
  // exactly 0700 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The complete listing matters: it also shows that no temporary file stays behind in the work
  // folder.
  EXPECT_EQ(names_in(work),
            (std::vector<std::string>{"CorvendRemote.app", "agent_plist.bak",
                                      "corvend_remote_update.sh", "daemon_plist.bak"}));
  EXPECT_EQ(read(work + "/daemon_plist.bak"), "<plist>daemon</plist>\n");
  EXPECT_EQ(read(work + "/agent_plist.bak"), "<plist>agent</plist>\n");
  EXPECT_EQ(read(work + "/CorvendRemote.app/Contents/MacOS/service"), "#!/bin/sh\nexit 0\n");

  const std::string script_path = work + "/corvend_remote_update.sh";
  ASSERT_EQ(::stat(script_path.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  const std::string script = read(script_path);
  // The opening quote, the closing quote and the newline are part of the search, so a longer path
  // that merely starts with the same text does not match.
  EXPECT_NE(script.find("work_dir='" + work + "'\n"), std::string::npos);
  EXPECT_NE(script.find("app_path='" + app_path() + "'\n"), std::string::npos);
  EXPECT_NE(script.find("daemon_label='io.corvend.remote.service'\n"), std::string::npos);
  // The user ids from the queried list reach the script in the same order.
  EXPECT_NE(script.find("for su_uid in 0 501; do"), std::string::npos);

  EXPECT_EQ(launches_, (std::vector<std::string>{"/bin/bash", script_path}));
  EXPECT_EQ(slept_, (std::vector<std::chrono::seconds>{std::chrono::seconds(3)}));
  // The four checks are at the start, after extraction, after the three-second wait and right
  // before the launch. The gate cases further down make each of them fail in turn.
  EXPECT_EQ(gate_calls_, 4);
  EXPECT_FALSE(mount_dirs_left());
  // Nothing before the launch touches the installed bundle or the definitions.
  EXPECT_TRUE(fs::is_directory(app_path() + "/Contents"));
  EXPECT_EQ(read(daemon_plist()), "<plist>daemon</plist>\n");
}

TEST_F(DmgInstallerTest, UnsafeApplicationNamesAreRefusedBeforeAnythingIsCreated) {
  // The application path ends up between single quotes in the update script, where a name such as
  // a'b would close the quote early. Spaces, slashes, double quotes and the empty name are refused
  // as well.
  for (const char* name : {"Corvend Remote", "a/b", "a'b", "a\"b", ""}) {
    app_name_ = name;
    // The image does not exist, so getting the name error shows that the name is checked before
    // the image is attached.
    auto installed = install_update_from_dmg(dir_ / "none.img", "1", options_);
    ASSERT_FALSE(installed) << name;
    EXPECT_EQ(installed.error().message, "[root-update] unsafe application name");
  }
  EXPECT_TRUE(names_in(dir_ / "tmp").empty());
}

// The case name has a meaning: one that starts with "Sealed" is edited first and sealed
// afterwards, so its seal matches. Other cases are sealed first and then edited.
struct TreeCase {
  const char* name;
  std::function<void(const std::string& app)> edit;
  // The error with "{app}" for the staged bundle's path.
  const char* error;
  // Cases with "{app}" in their error must have false here, because the test learns the staged
  // path from the folder that remains.
  bool work_dir_removed;
};

// The fixture already derives from the gtest base class, so only the parameter interface is added.
// TestWithParam would bring in that base a second time.
class DmgInstallerTreeTest : public DmgInstallerTest,
                             public ::testing::WithParamInterface<TreeCase> {};

TEST_P(DmgInstallerTreeTest, RefusesTheImageAndLaunchesNothing) {
  const std::string tree = bundle_tree();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The result decides whether the tree is sealed before the edit or later inside image_of,
  // never both by the test itself.
  const bool resealed_after_edit = std::string(GetParam().name).rfind("Sealed", 0) == 0;
  if (!resealed_after_edit) {
    ASSERT_EQ(testing::seal_bundle(app_in(tree)), "");
  }
  GetParam().edit(app_in(tree));
  const std::string image = image_of(tree, resealed_after_edit);

  auto installed = install_update_from_dmg(image, "1.4.2", options_);
  ASSERT_FALSE(installed);
  const auto dirs = work_dirs();
  std::string expected = GetParam().error;
  const std::string staged_marker = "{app}";
  // The staged path is known only after the run, so the marker is filled in now. For a link in
  // Resources, "{app}/Contents/Resources/alias" becomes the path inside the one work folder found.
  if (const auto at = expected.find(staged_marker); at != std::string::npos) {
    ASSERT_FALSE(dirs.empty());
    expected.replace(at, staged_marker.size(), dirs[0] + "/CorvendRemote.app");
  }
  EXPECT_EQ(installed.error().message, expected);
  // Compares two booleans, so a folder that was kept when it should be gone fails just like the
  // opposite.
  EXPECT_EQ(dirs.empty(), GetParam().work_dir_removed);
  EXPECT_TRUE(launches_.empty());
  EXPECT_FALSE(mount_dirs_left());
  EXPECT_EQ(read(daemon_plist()), "<plist>daemon</plist>\n");
}

const char kSealFailed[] = "[root-update] staged bundle signature check failed: ";

INSTANTIATE_TEST_SUITE_P(
    Images, DmgInstallerTreeTest,
    ::testing::Values(
        TreeCase{"SealedLinkInResources",
                 [](const std::string& app) {
                   // The seal covers this link and its target exists inside the bundle. It is
                   // refused purely for being a link outside a framework.
                   fs::create_symlink("icon", app + "/Contents/Resources/alias");
                 },
                 "[root-update] symlink outside framework: {app}/Contents/Resources/alias", false},
        TreeCase{"SealedFrameworkLinkLeavingTheFramework",
                 [](const std::string& app) {
                   // Counted from the Versions folder, three steps up lead to Contents, so the
                   // link ends at Contents/Info.plist. That is still inside the bundle but outside
                   // Lib.framework, which is enough for a refusal.
                   fs::create_symlink("../../../Info.plist",
                                      app + "/Contents/Frameworks/Lib.framework/Versions/Up");
                 },
                 "[root-update] symlink in update bundle: "
                 "{app}/Contents/Frameworks/Lib.framework/Versions/Up",
                 false},
        TreeCase{"SealedBundleIsALinkToEtc",
                 [](const std::string& app) {
                   fs::remove_all(app);
                   // The top entry itself is now the link, so the tree check has to examine the
                   // root and not just what lies beneath it. The expected error names "{app}" with
                   // nothing after it.
                   fs::create_symlink("/etc", app);
                 },
                 "[root-update] symlink outside framework: {app}", false},
        TreeCase{"Fifo",
                 [](const std::string& app) {
                   ::mkfifo((app + "/Contents/Resources/pipe").c_str(), 0644);
                 },
                 "[root-update] unsupported file in update bundle: {app}/Contents/Resources/pipe",
                 false},
        TreeCase{"NoSeal",
                 [](const std::string& app) { fs::remove_all(app + "/Contents/_CodeSeal"); },
                 "[root-update] staged bundle signature check failed: no seal at "
                 "Contents/_CodeSeal",
                 true},
        TreeCase{"ChangedByte",
                 [](const std::string& app) {
                   // Only one digit differs from the sealed script; size and mode are the same.
                   write(app + "/Contents/MacOS/service", "#!/bin/sh\nexit 1\n", 0755);
                 },
                 "[root-update] staged bundle signature check failed: content differs from the "
                 "seal at Contents/MacOS/service",
                 true},
        TreeCase{"ExtraFile",
                 [](const std::string& app) { write(app + "/Contents/MacOS/extra", "x", 0755); },
                 "[root-update] staged bundle signature check failed: content differs from the "
                 "seal at Contents/MacOS/extra",
                 true},
        TreeCase{"SetuidAdded",
                 [](const std::string& app) {
                   ::chmod((app + "/Contents/MacOS/service").c_str(), 04755);
                 },
                 "[root-update] staged bundle signature check failed: content differs from the "
                 "seal at Contents/MacOS/service",
                 true},
        TreeCase{"OtherKey",
                 [](const std::string& app) {
                   // Seals again with a different seed. The manifest still matches the tree, which
                   // leaves the signature as the only thing wrong.
                   ASSERT_EQ(testing::seal_bundle(app, std::string(64, 'a')), "");
                 },
                 "[root-update] staged bundle signature check failed: the seal is not signed by "
                 "the release key",
                 true},
        TreeCase{"SealedOtherVersion",
                 [](const std::string& app) {
                   // The tree is sealed after this edit, so the signature passes and the refusal
                   // comes from comparing 1.4.3 with the requested 1.4.2.
                   write(app + "/Contents/Info.plist", info_plist("1.4.3"));
                 },
                 "[root-update] staged bundle version mismatch: expected \"1.4.2\", found "
                 "\"1.4.3\"",
                 true},
        TreeCase{"SealedVersionWithAControlCharacter",
                 [](const std::string& app) {
                   write(app + "/Contents/Info.plist", info_plist("1.4\x01.2"));
                 },
                 "[root-update] staged bundle version mismatch: expected \"1.4.2\", found "
                 "\"1.4\\u{1}.2\"",
                 true},
        TreeCase{"SealedNoVersionKey",
                 [](const std::string& app) {
                   // With no matching key the fake PlistBuddy writes its message to standard error
                   // and exits with 1. The installer's error has to carry that message.
                   write(app + "/Contents/Info.plist", "<plist><dict></dict></plist>\n");
                 },
                 "[root-update] failed to read staged bundle version: Print: Entry, "
                 "\":CFBundleShortVersionString\", Does Not Exist",
                 true},
        TreeCase{
            "SealedEmptyVersion",
            [](const std::string& app) { write(app + "/Contents/Info.plist", info_plist(" ")); },
            "[root-update] staged bundle version is empty", true},
        TreeCase{"SealedServiceMissing",
                 [](const std::string& app) { fs::remove(app + "/Contents/MacOS/service"); },
                 "[root-update] staged service binary is missing: {app}/Contents/MacOS/service",
                 false}),
    [](const auto& tree_case) { return std::string(tree_case.param.name); });

TEST_F(DmgInstallerTest, AFrameworkWithVersionLinksPasses) {
  const std::string tree = bundle_tree();
  EXPECT_TRUE(check_staged_bundle_tree(app_in(tree), std::nullopt));
  // The same tree passed a moment ago, so this link is the one thing that can cause the refusal.
  // Its target is absolute and lies outside the framework.
  fs::create_symlink("/etc/passwd", app_in(tree) + "/Contents/Frameworks/Lib.framework/Out");
  auto checked = check_staged_bundle_tree(app_in(tree), std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "[root-update] symlink in update bundle: " + app_in(tree) +
                                         "/Contents/Frameworks/Lib.framework/Out");
}

TEST_F(DmgInstallerTest, RecoveryLeftoversBlockEveryInstallation) {
  const std::string image = image_of(bundle_tree());
  const std::string failed = app_path() + ".failed-update";
  const std::string bak = app_path() + ".bak";
  // Covers a plain file, a folder and a link to nowhere at the failed-update path, then a folder
  // at the backup path. The dangling link is the case that a check following links would miss.
  const std::vector<std::function<void()>> leftovers = {
      [&] { write(failed, "x"); }, [&] { fs::create_directories(failed); },
      [&] { fs::create_symlink("/nonexistent", failed); }, [&] { fs::create_directories(bak); }};
  for (const auto& make : leftovers) {
    make();
    auto installed = install_update_from_dmg(image, "1.4.2", options_);
    ASSERT_FALSE(installed);
    // Each round clears both paths at its end, so only one of them exists here and the error must
    // name that one.
    const std::string which = exists_no_follow(bak) ? bak : failed;
    EXPECT_EQ(installed.error().message,
              "[root-update] stale application recovery path requires inspection: " + which);
    EXPECT_TRUE(work_dirs().empty());
    // remove_all deletes a link itself, not its target, and accepts a path that does not exist.
    // Both calls can therefore run after every round.
    fs::remove_all(failed);
    fs::remove_all(bak);
  }
  EXPECT_TRUE(launches_.empty());
}

TEST_F(DmgInstallerTest, JobDefinitionsMustBeInstalledRegularFiles) {
  const std::string image = image_of(bundle_tree());
  fs::remove(agent_plist());
  auto installed = install_update_from_dmg(image, "1.4.2", options_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "[root-update] required installed plist is missing: " + agent_plist());

  // The link leads to a valid, regular plist, so following it would hide the problem. The
  // definition has to be a regular file in its own right.
  fs::create_symlink(daemon_plist(), agent_plist());
  installed = install_update_from_dmg(image, "1.4.2", options_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            "[root-update] plist is not a regular file: " + agent_plist());
  EXPECT_TRUE(launches_.empty());
}

// An empty gate queue keeps every session check open, and an empty user queue keeps the user list
// steady. A case thus sets only the queue it wants to fail.
struct GateCase {
  const char* name;
  std::deque<bool> gate;
  std::deque<std::vector<std::uint32_t>> uids;
  const char* error;
  bool work_dir_removed;
};

class DmgInstallerGateTest : public DmgInstallerTest,
                             public ::testing::WithParamInterface<GateCase> {};

// Each case uses an otherwise good image, so the session answers are the only reason to stop.
TEST_P(DmgInstallerGateTest, GivesUpRatherThanInterruptASession) {
  const std::string image = image_of(bundle_tree());
  gate_ = GetParam().gate;
  uid_lists_ = GetParam().uids;
  auto installed = install_update_from_dmg(image, "1.4.2", options_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, GetParam().error);
  EXPECT_EQ(work_dirs().empty(), GetParam().work_dir_removed);
  EXPECT_TRUE(launches_.empty());
}

// The position of false picks the check that fails: third in the queue is the one after the wait,
// fourth the one before the launch. The first check already finds a work folder, which is why even
// ActiveAtStart expects one to remain. In OrderChanged the same two users come back in another
// order, and that also counts as a change.
INSTANTIATE_TEST_SUITE_P(
    Sessions, DmgInstallerGateTest,
    ::testing::Values(
        GateCase{"ActiveAtStart",
                 {false},
                 {},
                 "[root-update] Active session detected, deferring update.",
                 false},
        GateCase{"ActiveAfterExtraction",
                 {true, false},
                 {},
                 "[root-update] Active session detected after extraction, deferring update.",
                 true},
        GateCase{"ActiveAfterTheWait",
                 {true, true, false},
                 {},
                 "[root-update] active session started before update launch",
                 false},
        GateCase{"ActiveBeforeLaunch",
                 {true, true, true, false},
                 {},
                 "[root-update] active session started before update launch",
                 false},
        GateCase{"UserLoggedIn",
                 {},
                 {{501}, {501, 502}},
                 "[root-update] GUI session set changed before update launch",
                 false},
        GateCase{"OrderChanged",
                 {},
                 {{0, 501}, {501, 0}},
                 "[root-update] GUI session set changed before update launch",
                 false}),
    [](const auto& gate_case) { return std::string(gate_case.param.name); });

TEST_F(DmgInstallerTest, AnImageThatDoesNotAttachLeavesNoMountFolder) {
  const std::string empty_image = dir_ / "empty.img";
  write(empty_image, "");
  auto installed = install_update_from_dmg(empty_image, "1.4.2", options_);
  ASSERT_FALSE(installed);
  // The fake tool replaces itself with mount, so mount's exit code 32 becomes the tool's own. A
  // wait status holds the exit code in its second byte, so the message contains 32 * 256 = 8192.
  EXPECT_EQ(installed.error().message, "Failed to attach DMG image at " + empty_image +
                                           ": ExitStatus(unix_wait_status(" +
                                           std::to_string(32 << 8) + "))");
  EXPECT_FALSE(mount_dirs_left());
}

TEST_F(DmgInstallerTest, WithoutTheImageToolTheRunStopsAtAttachWithTheOsError) {
  options_.hdiutil_path = InstallerOptions().hdiutil_path;
  // The default tool path must be absent here. Otherwise the test would run an actual program
  // instead of meeting the missing-file error.
  ASSERT_NE(::access(options_.hdiutil_path.c_str(), F_OK), 0);
  auto installed = install_update_from_dmg(image_of(bundle_tree()), "1.4.2", options_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().os_code, ENOENT) << installed.error().message;
}

TEST_F(DmgInstallerTest, AFailedDetachNeverRemovesTheImagesFiles) {
  // A read-write attach whose detach fails: the guard may only rmdir the mount folder.
  write(dir_ / "tools/hdiutil",
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "  attach) exec mount -o loop,nosuid,nodev \"$5\" \"$4\" ;;\n"
        "  detach) exit 1 ;;\n"
        "esac\nexit 2\n",
        0755);
  // The fake now mounts read-write, because a read-only mount would protect the files and hide a
  // recursive delete.
  const std::string image = image_of(bundle_tree());
  const std::string work = dir_ / "work";
  fs::create_directories(work);
  // Extraction still succeeds when the detach fails, since the bundle has already been copied out
  // by then.
  ASSERT_TRUE(extract_app_from_dmg(image, work, options_));
  std::string mount_dir;
  for (const auto& name : names_in(dir_ / "tmp")) {
    if (name.starts_with(".corvend-remote-mount-")) mount_dir = dir_ / "tmp/" + name;
  }
  ASSERT_FALSE(mount_dir.empty());
  // The image is still mounted here, so this reads the file from the image itself. Removing a
  // mount folder recursively would have emptied the image, while rmdir on a mount point simply
  // fails.
  EXPECT_EQ(read(mount_dir + "/CorvendRemote.app/Contents/MacOS/service"), "#!/bin/sh\nexit 0\n");
  // The file system is detached before the check below, so that e2fsck does not examine an image
  // that is still mounted in this namespace.
  ASSERT_EQ(::umount2(mount_dir.c_str(), MNT_DETACH), 0);
  // The -f option forces a full check even if the file system is marked clean, and -n opens it
  // read-only and answers no to every repair. Exit code 0 therefore means that no errors were
  // found, not that some were repaired.
  auto fsck = run_program("/sbin/e2fsck", {"-fn", image});
  ASSERT_TRUE(fsck);
  EXPECT_TRUE(fsck->exited_zero()) << fsck->standard_output;
}

}  // namespace
}  // namespace corvend_remote::platform::macos
