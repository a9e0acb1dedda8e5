#pragma once

// The update scheduler: one detached thread that, for the life of the service, runs an update
// cycle about once a day and sleeps as its outcome says. Everything here runs on that thread
// (tests call it on theirs).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::updater {

inline constexpr char kSchedulerThreadName[] = "corvend-remote-auto-update";
inline constexpr char kFailureMarkerPath[] = "/var/root/.corvend-remote-update_failed";

inline constexpr std::chrono::seconds kFirstCycleDelay{30};
inline constexpr std::chrono::seconds kFailureRetryWindow{1800};
inline constexpr std::chrono::seconds kSleepAfterActiveSession{600};
inline constexpr std::chrono::seconds kSleepAfterError{1800};
inline constexpr std::chrono::seconds kSleepAfterLaunch{1800};
inline constexpr std::chrono::seconds kSleepAfterNothingToDo{86400};

// What a cycle ended with (an error is the other outcome).
enum class CycleOutcome { kActiveSession, kNothingToDo, kLaunched };
using CycleResult = trov_common::Result<CycleOutcome>;

// The scheduler's clock, sleeper, paths and neighbours; the defaults are the production ones.
struct SchedulerEnv {
  SchedulerEnv();

  std::function<std::chrono::system_clock::time_point()> now;
  // Sleeps the whole duration, resuming after signals.
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::string lock_path;            // kUpdateLockPath
  std::string failure_marker_path;  // kFailureMarkerPath
  std::string temp_dir;             // "/tmp"
  // Owner required of the lock file and of stale folders.
  uid_t root_uid = 0;
  std::function<bool()> no_active_session;
  std::function<std::string(std::string_view key)> option_value;
  std::function<std::string()> app_name;
  // Resets the update link and returns a copy of it.
  std::function<std::string()> lookup_update_link;
  std::function<trov_common::Status(std::string_view link)> download_update;
};

// Sleeps `duration` on the calling thread, resuming with the remaining time after signals.
void sleep_through_signals(std::chrono::nanoseconds duration);

// Thread entry: names the thread and runs the scheduler; never returns.
[[noreturn]] void auto_update_thread_main();
[[noreturn]] void auto_update_thread_main(SchedulerEnv env);
// Starts auto_update_thread_main on a detached thread; logs and returns the error when the
// thread cannot be created.
trov_common::Status start_auto_update_thread(SchedulerEnv env = {});

// Logs the start, waits the first delay and any failure-marker wait, then loops over cycles.
[[noreturn]] void run_update_scheduler(const SchedulerEnv& env);
// The wait a leftover failure marker asks for before the first cycle; removes the marker.
void wait_out_failure_marker(const SchedulerEnv& env);
// One cycle: gate, lock, option and name gates, clean-up, link lookup, download.
CycleResult run_update_cycle(const SchedulerEnv& env);
// How long to sleep after a cycle with this result.
std::chrono::seconds sleep_after(const CycleResult& result);
// Runs one cycle, logs its error if any, sleeps as its result says and returns the result.
CycleResult run_cycle_and_sleep(const SchedulerEnv& env);

}  // namespace corvend_remote::updater
