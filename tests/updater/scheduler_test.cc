/*
 * Drives the update scheduler with a replaced environment, so that no test waits for real time or
 * downloads anything. A cycle passes the session gate, takes the lock, checks the option and the
 * application name, clears stale folders, looks up a link and hands it to the download; a wrapper
 * then sleeps for a time that depends on the outcome. The fixture scripts these steps and records
 * what reaches them, and the tests compare the records with captured log lines. The wait after a
 * failed update is tested apart from the cycle. The last test runs the real thread, which it stops
 * inside a chosen sleep.
 */
#include "src/updater/scheduler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/trov_common/src/log/log.h"
#include "src/common/update_link/update_link.h"
#include "src/updater/session_gate.h"
#include "src/updater/update_lock.h"
#include "tests/updater/updater_test_util.h"

namespace corvend_remote::updater {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::exists_no_follow;
using testing::TempDir;
using testing::write_file;
using Clock = std::chrono::system_clock;

// The log target by which updater_lines picks out entries; lines logged under another target are
// ignored.
constexpr char kTarget[] = "corvend_remote::updater";
// These texts are compared whole, so a change of wording in the scheduler has to be repeated here.
constexpr char kRunning[] = "[root-update] Running scheduled update check...";
constexpr char kActive[] = "[root-update] Active session in progress, retrying in 10 min.";
constexpr char kDisabled[] = "[root-update] Auto update is disabled, skipping.";
constexpr char kCustom[] = "[root-update] Custom client detected, skipping stock update.";
constexpr char kNoUpdate[] = "[root-update] No update available.";
// A fixed present moment, which makes marker ages and remaining waits exact numbers.
constexpr std::time_t kNow = 1'700'000'000;

// The updater's own log lines, in order.
std::vector<std::string> updater_lines(const trov_common::log::CaptureForTesting& log) {
  std::vector<std::string> lines;
  for (const auto& entry : log.entries()) {
    if (entry.target == kTarget) lines.push_back(entry.message);
  }
  return lines;
}

// Sets both the access and the modification time of a file, or of a link itself. A failed
// assertion here returns from this helper only, and the calling test goes on.
void set_mtime(const std::string& path, Clock::time_point when) {
  const auto since = when.time_since_epoch();
  // Rounding down, not toward zero, keeps the remainder between 0 and 999999999 nanoseconds even
  // before the epoch. For kNow less 100.25 seconds this gives 1699999899 seconds and 750000000
  // nanoseconds.
  const auto secs = std::chrono::floor<seconds>(since);
  const timespec t{
      static_cast<std::time_t>(secs.count()),
      static_cast<long>(std::chrono::duration_cast<nanoseconds>(since - secs).count())};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An environment over a temporary folder: a fixed clock, a recording sleeper, a scripted gate,
// options and application name, and a download that records its link.
class SchedulerFixture : public ::testing::Test {
 public:
  // Sets up an environment in which a cycle passes its gates: no session, the option at "Y" and an
  // accepted name. The link lookup keeps its default, which finds no link, so a test that wants a
  // download must replace it. The callbacks capture this fixture, so env must not be used after
  // the fixture is gone.
  SchedulerFixture() {
    ::mkdir(tmp_dir().c_str(), 0755);
    env.now = [] { return Clock::from_time_t(kNow); };
    env.sleep = [this](nanoseconds d) { sleeps.push_back(d); };
    env.lock_path = dir.file("update.lock");
    env.failure_marker_path = dir.file("update_failed");
    env.temp_dir = tmp_dir();
    // Files made by the test belong to the current user, so that user has to play root for the
    // ownership check on the lock to succeed.
    env.root_uid = ::geteuid();
    env.no_active_session = [this] {
      ++gate_calls;
      return idle;
    };
    // Keys are recorded even when the option is missing, which lets tests show that the option was
    // not read at all. A missing option reads as an empty string.
    env.option_value = [this](std::string_view key) {
      option_keys.emplace_back(key);
      auto it = options.find(std::string(key));
      return it == options.end() ? std::string() : it->second;
    };
    env.app_name = [this] { return app_name; };
    env.download_update = [this](std::string_view link) -> trov_common::Status {
      downloads.emplace_back(link);
      // Taking the lock again from the same process fails while the cycle holds it, so the negated
      // result tells whether the lock was still held at this point.
      lock_held_during_download = !acquire_update_lock(env.lock_path, env.root_uid);
      return download_result;
    };
    options["allow-auto-update"] = "Y";
  }

  std::string tmp_dir() const { return dir.file("tmp"); }

  TempDir dir;
  SchedulerEnv env;
  std::vector<nanoseconds> sleeps;
  bool idle = true;
  int gate_calls = 0;
  std::map<std::string, std::string> options;
  std::vector<std::string> option_keys;
  std::string app_name = "CorvendRemote";
  std::vector<std::string> downloads;
  // Success by default; a test assigns an error to make the download fail.
  trov_common::Status download_result;
  bool lock_held_during_download = false;
};

// Outcomes of a cycle, the log lines they leave and the sleep they choose.
struct CycleCase {
  const char* label;
  // Runs on the finished fixture, because the paths it needs exist only once a test has its own
  // temporary folder.
  std::function<void(SchedulerFixture&)> setup;
  std::vector<std::string> lines;
  seconds sleep;
};
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.label; }

// TestWithParam would bring in a second Test base beside the one of SchedulerFixture, so only the
// parameter interface is added.
class CycleOutcomeTest : public SchedulerFixture,
                         public ::testing::WithParamInterface<CycleCase> {};

TEST_P(CycleOutcomeTest, LogsAndSleepsAsTheOutcomeSays) {
  // The setup comes before the capture starts, so nothing it might log counts as output of the
  // cycle.
  GetParam().setup(*this);
  trov_common::log::CaptureForTesting log;
  (void)run_cycle_and_sleep(env);
  EXPECT_THAT(updater_lines(log), ElementsAreArray(GetParam().lines));
  EXPECT_THAT(sleeps, ElementsAre(nanoseconds(GetParam().sleep)));
}

std::string failed(const std::string& error) {
  return "[root-update] Update check failed: " + error;
}

// The sleep follows the kind of outcome: 600 seconds for an active session, 86400 when there is
// nothing to do, and 1800 after either a failure or a launch. A launch adds no log line of its own
// here. In LockNotRootOwned the FIFO has the expected owner, so it is the file type that gets it
// refused.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CycleOutcomeTest,
    ::testing::Values(
        CycleCase{"ActiveSession",
                  [](SchedulerFixture& f) { f.idle = false; },
                  {kRunning, kActive},
                  seconds(600)},
        CycleCase{"NothingToDoWithoutALink",
                  [](SchedulerFixture&) {},
                  {kRunning, kNoUpdate},
                  seconds(86400)},
        CycleCase{"AutoUpdateDisabled",
                  [](SchedulerFixture& f) { f.options["allow-auto-update"] = "N"; },
                  {kRunning, kDisabled},
                  seconds(86400)},
        CycleCase{"CustomClient",
                  [](SchedulerFixture& f) { f.app_name = "Acme"; },
                  {kRunning, kCustom},
                  seconds(86400)},
        CycleCase{
            "LockNotRootOwned",
            [](SchedulerFixture& f) { ASSERT_EQ(::mkfifo(f.env.lock_path.c_str(), 0600), 0); },
            {kRunning, failed("[root-update] update lock is not a root-owned regular "
                              "file")},
            seconds(1800)},
        CycleCase{"LockIsALink",
                  [](SchedulerFixture& f) {
                    // The link target does not exist. The lock is opened without following links,
                    // so the result is ELOOP and not a new file at the target.
                    ASSERT_EQ(::symlink(f.dir.file("elsewhere").c_str(), f.env.lock_path.c_str()),
                              0);
                  },
                  {kRunning, failed(trov_common::Error::from_errno(ELOOP).text())},
                  seconds(1800)},
        CycleCase{"DownloadFailed",
                  [](SchedulerFixture& f) {
                    f.env.lookup_update_link = [] { return std::string("https://x/tag/1.2"); };
                    // This text already carries the prefix, and failed() puts another in front, so
                    // the logged line has it twice.
                    f.download_result = trov_common::fail("[root-update] Failed to download: 404");
                  },
                  {kRunning, failed("[root-update] Failed to download: 404")},
                  seconds(1800)},
        CycleCase{"Launched",
                  [](SchedulerFixture& f) {
                    f.env.lookup_update_link = [] { return std::string("https://x/tag/1.2"); };
                  },
                  {kRunning},
                  seconds(1800)}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(SchedulerFixture, LockHeldElsewhereFailsWithTheDoubledPrefix) {
  // Held until the end of the test, so the cycle finds the lock taken.
  auto other = acquire_update_lock(env.lock_path, env.root_uid);
  ASSERT_TRUE(other);
  trov_common::log::CaptureForTesting log;
  CycleResult result = run_cycle_and_sleep(env);
  ASSERT_FALSE(result);
  EXPECT_THAT(updater_lines(log),
              ElementsAre(kRunning,
                          "[root-update] Update check failed: [root-update] another "
                          "update is already running"));
  EXPECT_EQ(log.entries().back().level, trov_common::log::Level::Error);
  EXPECT_TRUE(option_keys.empty()) << "the option is read only under the lock";
}

// The session gate comes before the lock. The missing lock file shows that the cycle did not even
// open it, and the empty records show that no later step ran.
TEST_F(SchedulerFixture, ActiveSessionLeavesTheLockAndEverythingElseAlone) {
  idle = false;
  EXPECT_EQ(run_update_cycle(env), CycleOutcome::kActiveSession);
  EXPECT_FALSE(exists_no_follow(env.lock_path));
  EXPECT_TRUE(option_keys.empty());
  EXPECT_TRUE(downloads.empty());
}

TEST_F(SchedulerFixture, HoldsTheLockThroughTheDownloadAndDropsItBeforeSleeping) {
  env.lookup_update_link = [] { return std::string("https://x/releases/tag/1.2"); };
  bool free_while_sleeping = false;
  // This replaces the recording sleeper. Capturing a local by reference works because
  // run_cycle_and_sleep calls it on this thread before it returns.
  env.sleep = [&](nanoseconds) {
    // Taking the lock succeeds only if the cycle has released it. Holding it through the sleep
    // would keep other updates out for the whole delay.
    free_while_sleeping = static_cast<bool>(acquire_update_lock(env.lock_path, env.root_uid));
  };
  EXPECT_EQ(run_cycle_and_sleep(env), CycleOutcome::kLaunched);
  EXPECT_THAT(downloads, ElementsAre("https://x/releases/tag/1.2"));
  EXPECT_TRUE(lock_held_during_download);
  EXPECT_TRUE(free_while_sleeping);
}

TEST_F(SchedulerFixture, LinkLookupResetsTheSharedLinkFirst) {
  // Brings back the default lookup, which works on the process-wide link instead of a scripted
  // string.
  env.lookup_update_link = SchedulerEnv().lookup_update_link;
  {
    // The block ends the guard before the cycle runs, so this thread does not hold the lock of the
    // link while the lookup uses it.
    common::UpdateLink& link = common::init_update_link();
    std::lock_guard guard(link.lock);
    // Without the reset, this leftover would be taken for a fresh result and would appear in
    // downloads.
    link.text = "https://left.over/releases/tag/0.9";
  }
  trov_common::log::CaptureForTesting log;
  EXPECT_EQ(run_update_cycle(env), CycleOutcome::kNothingToDo);
  EXPECT_EQ(updater_lines(log).back(), kNoUpdate);
  EXPECT_TRUE(downloads.empty());
  EXPECT_EQ(common::update_link(), "");
}

TEST_F(SchedulerFixture, TheProductionDownloadRefusesALinkOffTheAllowList) {
  // Refused before any request, so this reaches no network.
  env.lookup_update_link = [] { return std::string("https://x/releases/tag/1.2"); };
  // The default download replaces the recorder, so the real check of the address runs.
  env.download_update = SchedulerEnv().download_update;
  CycleResult result = run_update_cycle(env);
  ASSERT_FALSE(result);
  // The address in the message is the derived one: "tag" has become "download" and a package name
  // with the version 1.2 is appended. The check thus applies to the address that would be fetched,
  // not to the release page.
  EXPECT_EQ(result.error().text(),
            "[root-update] URL failed allowlist check: "
            "https://x/releases/download/1.2/corvend-remote-1.2-aarch64.dmg");
}

struct GateCase {
  const char* label;
  std::string option;
  std::string app_name;
  std::string last_line;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.label; }

class GateTest : public SchedulerFixture, public ::testing::WithParamInterface<GateCase> {};

// The outcome is the same for every case, so the last log line is what tells which gate stopped
// the cycle. The option is read exactly once per cycle, whether or not the name is accepted.
TEST_P(GateTest, OnlyExactValuesPass) {
  options["allow-auto-update"] = GetParam().option;
  app_name = GetParam().app_name;
  trov_common::log::CaptureForTesting log;
  EXPECT_EQ(run_update_cycle(env), CycleOutcome::kNothingToDo);
  EXPECT_EQ(updater_lines(log).back(), GetParam().last_line);
  EXPECT_THAT(option_keys, ElementsAre("allow-auto-update"));
}

// Option and name are compared exactly, with no trimming and no folding of case: "y", "Yes" and "
// Y" all count as disabled. DisabledBeforeName fails both gates and reports the option, which
// shows that it is checked first. An enabled case still ends with no update, as no link is found.
INSTANTIATE_TEST_SUITE_P(Gates, GateTest,
                         ::testing::Values(GateCase{"Enabled", "Y", "CorvendRemote", kNoUpdate},
                                           GateCase{"UpstreamName", "Y", "Pallidor", kNoUpdate},
                                           GateCase{"LowerCaseY", "y", "CorvendRemote", kDisabled},
                                           GateCase{"EmptyOption", "", "CorvendRemote", kDisabled},
                                           GateCase{"No", "N", "CorvendRemote", kDisabled},
                                           GateCase{"Yes", "Yes", "CorvendRemote", kDisabled},
                                           GateCase{"PaddedY", " Y", "CorvendRemote", kDisabled},
                                           GateCase{"DisabledBeforeName", "N", "Acme", kDisabled},
                                           GateCase{"NameCase", "Y", "corvendremote", kCustom},
                                           GateCase{"UpstreamNameCase", "Y", "pallidor", kCustom},
                                           GateCase{"NameWithSuffix", "Y", "CorvendRemote2",
                                                    kCustom},
                                           GateCase{"EmptyName", "Y", "", kCustom}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(SchedulerFixture, CleansStaleFoldersOnlyAfterTheGatesPass) {
  const std::string stale = tmp_dir() + "/.corvend-remote-download-old";
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  // A new folder carries the real time, which is later than kNow, so it has to be aged by hand.
  // One hour before the fixed clock is old enough for removal.
  set_mtime(stale, Clock::from_time_t(kNow) - seconds(3600));

  options["allow-auto-update"] = "";
  EXPECT_EQ(run_update_cycle(env), CycleOutcome::kNothingToDo);
  EXPECT_TRUE(exists_no_follow(stale));

  // The second cycle differs only in the option. It removes the folder although no update is
  // found, so the cleanup does not depend on a download.
  options["allow-auto-update"] = "Y";
  EXPECT_EQ(run_update_cycle(env), CycleOutcome::kNothingToDo);
  EXPECT_FALSE(exists_no_follow(stale));
}

// Failure marker states at thread start: the wait, its announcement and the removal.
struct MarkerCase {
  const char* label;
  bool present;
  // How long before kNow the marker was modified; a negative age puts it in the future.
  nanoseconds age;
  std::vector<std::string> lines;
  std::vector<nanoseconds> sleeps;
};
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.label; }

class FailureMarkerTest : public SchedulerFixture,
                          public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(FailureMarkerTest, WaitsOutTheRetryWindowThenRemovesTheMarker) {
  const MarkerCase& c = GetParam();
  if (c.present) {
    write_file(env.failure_marker_path, "");
    // The time is set after the write, which would otherwise stamp the file with the real time.
    // The cast is needed because the system clock may tick more coarsely than nanoseconds, and
    // such a conversion is not implicit.
    set_mtime(env.failure_marker_path,
              Clock::from_time_t(kNow) - std::chrono::duration_cast<Clock::duration>(c.age));
  }
  trov_common::log::CaptureForTesting log;
  wait_out_failure_marker(env);
  EXPECT_THAT(updater_lines(log), ElementsAreArray(c.lines));
  EXPECT_THAT(sleeps, ElementsAreArray(c.sleeps));
  // Holds for the case without a marker too, so the wait does not create one.
  EXPECT_FALSE(exists_no_follow(env.failure_marker_path));
}

constexpr char kElapsed[] = "[root-update] Previous update retry interval elapsed.";

// The window is 1800 seconds. A marker 100.25 seconds old leaves 1699.75, which is slept in full
// but logged as 1699. At exactly 1800 nothing is left and no sleep takes place. A marker dated 600
// seconds ahead would leave 2400, but the wait is capped at the full 1800.
INSTANTIATE_TEST_SUITE_P(
    Markers, FailureMarkerTest,
    ::testing::Values(
        MarkerCase{"None", false, {}, {}, {}},
        MarkerCase{"Fresh",
                   true,
                   seconds(100),
                   {"[root-update] Previous update failed; retrying in 1700 seconds.", kElapsed},
                   {seconds(1700)}},
        MarkerCase{"FractionOfASecond",
                   true,
                   seconds(100) + std::chrono::milliseconds(250),
                   {"[root-update] Previous update failed; retrying in 1699 seconds.", kElapsed},
                   {seconds(1699) + std::chrono::milliseconds(750)}},
        MarkerCase{"ExactlyTheWindow", true, seconds(1800), {kElapsed}, {}},
        MarkerCase{"Old", true, seconds(86400 * 3), {kElapsed}, {}},
        MarkerCase{"FutureModificationTime",
                   true,
                   -seconds(600),
                   {"[root-update] Previous update failed; retrying in 1800 seconds.", kElapsed},
                   {seconds(1800)}}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(SchedulerFixture, MarkerThatCannotBeRemovedIsReported) {
  // A directory takes the place of the marker, so removing it as a file fails. Its age of 4000
  // seconds is past the window, so no wait is announced, and the line about the elapsed interval
  // is absent because the removal failed.
  ASSERT_EQ(::mkdir(env.failure_marker_path.c_str(), 0700), 0);
  set_mtime(env.failure_marker_path, Clock::from_time_t(kNow) - seconds(4000));
  trov_common::log::CaptureForTesting log;
  wait_out_failure_marker(env);
  EXPECT_THAT(updater_lines(log), ElementsAre("[root-update] Failed to clear failure marker: " +
                                              trov_common::Error::from_errno(EISDIR).text()));
  EXPECT_EQ(log.entries().back().level, trov_common::log::Level::Warn);
}

// Parks the scheduler thread on its `stop_at`-th sleep and lets the test look at what it did.
class ParkingSleeper {
 public:
  explicit ParkingSleeper(std::size_t stop_at) : stop_at_(stop_at) {}

  // Runs on the scheduler thread, while the test reads the records from its own, so both sides
  // take the mutex. Sleeps before the chosen one return at once, which lets the thread run through
  // its cycles without real delay.
  void sleep(nanoseconds d) {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(d);
    // Room for 15 characters and the terminating zero, the longest thread name Linux allows.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_name_ = name;
    if (sleeps_.size() < stop_at_) return;
    // The mutex is still held here; the waiting test can go on once the wait below releases it.
    changed_.notify_all();
    // The scheduler never returns; this thread stays parked until the test binary exits.
    changed_.wait(lock, [] { return false; });
  }

  bool wait_parked(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a thread that parked earlier is not missed. The
    // result is false if the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return sleeps_.size() >= stop_at_; });
  }
  std::vector<nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can inspect it without holding the mutex.
    return sleeps_;
  }
  std::string thread_name() {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }

 private:
  std::size_t stop_at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nanoseconds> sleeps_;
  std::string thread_name_;
};

TEST(SchedulerThreadTest, ReachesTheActiveSessionDeferralWhenNoAgentListens) {
  TempDir dir;
  // Leaked on purpose: the scheduler thread stays parked in it until the binary exits; once
  // parked it touches nothing else.
  auto* sleeper = new ParkingSleeper(4);
  SchedulerEnv env;
  // The pointer is captured by value, as the thread goes on using this function after the local
  // variables of the test are gone.
  env.sleep = [sleeper](nanoseconds d) { sleeper->sleep(d); };
  env.lock_path = dir.file("update.lock");
  env.failure_marker_path = dir.file("update_failed");
  env.temp_dir = dir.path();
  // The real gate with the real tools; only the agent sockets point at an empty folder.
  SessionGateOptions gate;
  const std::string sockets = dir.path();
  // For uid 501 this gives a path ending in "/agent-501/ipc". Nothing exists there, and a session
  // whose agent cannot be reached counts as active.
  gate.agent_socket_path = [sockets](std::uint32_t uid) {
    return sockets + "/agent-" + std::to_string(uid) + "/ipc";
  };
  env.no_active_session = [gate] { return no_active_session(gate); };

  // The capture has to start before the thread does, or the first line could be lost.
  trov_common::log::CaptureForTesting log;
  ASSERT_TRUE(start_auto_update_thread(env));
  ASSERT_TRUE(sleeper->wait_parked(seconds(60)));

  // The first sleep is the start delay of 30 seconds; there is no failure marker, so no retry wait
  // comes before the cycles. The other three follow one deferred cycle each.
  EXPECT_THAT(sleeper->sleeps(), ElementsAre(nanoseconds(seconds(30)), nanoseconds(seconds(600)),
                                             nanoseconds(seconds(600)), nanoseconds(seconds(600))));
  // The name is cut to 15 characters, which is why it ends in a hyphen.
  EXPECT_EQ(sleeper->thread_name(), "corvend-remote-");
  const std::vector<std::string> lines = updater_lines(log);
  // Stops the test before the indexing below could run past the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[root-update] Auto-update scheduler thread started.");
  EXPECT_EQ(lines[1], kRunning);
  EXPECT_EQ(lines[2], kActive);
  // The thread is parked in its fourth sleep, so exactly three cycles have logged a deferral.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kActive), 3);
  EXPECT_FALSE(exists_no_follow(env.lock_path));
}

}  // namespace
}  // namespace corvend_remote::updater
