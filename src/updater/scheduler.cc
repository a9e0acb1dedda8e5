/*
 * Runs update cycles in an endless loop on a detached thread and chooses the pause after each one.
 * The thread first sits out a fixed delay and whatever a failure marker from an earlier update
 * still demands. Each cycle then passes a series of gates, any of which can end it early, before
 * it looks up a link and starts the download. The result of the cycle alone sets the next sleep.
 * Clock, sleeping, settings and download are reached through SchedulerEnv, so they can be
 * replaced.
 */
#include "src/updater/scheduler.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"
#include "libs/trov_common/src/thread/thread.h"
#include "src/common/update_link/update_link.h"
#include "src/updater/download.h"
#include "src/updater/session_gate.h"
#include "src/updater/stale_dirs.h"
#include "src/updater/update_lock.h"

namespace corvend_remote::updater {
namespace {

constexpr char kLogTarget[] = "corvend_remote::updater";
// Linux keeps the first 15 bytes of a thread name.
constexpr std::size_t kThreadNameBytes = 15;

using Clock = std::chrono::system_clock;

// Joins both parts of the timestamp and truncates to the system clock's tick, which may be coarser
// than a nanosecond.
Clock::time_point modification_time(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The part of the retry window still to wait for a marker touched at `mtime`.
std::chrono::nanoseconds marker_wait(const std::string& path, Clock::time_point now) {
  struct stat st {};
  // A marker that cannot be examined costs the full window.
  if (::stat(path.c_str(), &st) != 0) return kFailureRetryWindow;
  const Clock::time_point mtime = modification_time(st);
  // A time in the future, as after the clock was set back, would make the wait longer than the
  // window; it is limited to the full window.
  if (mtime > now) return kFailureRetryWindow;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime);
  if (elapsed >= kFailureRetryWindow) return std::chrono::nanoseconds::zero();
  // A marker touched 600 s ago leaves 1800 - 600 = 1200 s.
  return kFailureRetryWindow - elapsed;
}

bool allowed_stock_name(std::string_view name) {
  return name == trov_common::paths::kBuiltinAppName || name == "Pallidor";
}

}  // namespace

SchedulerEnv::SchedulerEnv()
    : now([] { return Clock::now(); }),
      sleep(sleep_through_signals),
      lock_path(kUpdateLockPath),
      failure_marker_path(kFailureMarkerPath),
      temp_dir("/tmp"),
      no_active_session([] { return updater::no_active_session(); }),
      option_value([](std::string_view key) { return trov_common::config::option_value(key); }),
      app_name([] { return trov_common::paths::app_name_setting(); }),
      lookup_update_link([] {
        common::reset_update_link();
        return common::update_link();
      }),
      download_update([](std::string_view link) { return updater::download_update(link); }) {}

void sleep_through_signals(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  // nanosleep wants less than a full second in the nanosecond field: 90.5 s becomes 90 s and
  // 500000000 ns.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{static_cast<std::time_t>(secs.count()),
                   static_cast<long>((duration - secs).count())};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

void auto_update_thread_main() { auto_update_thread_main(SchedulerEnv()); }

void auto_update_thread_main(SchedulerEnv env) {
  // A longer name would be refused outright, not shortened, so it is cut here to
  // "corvend-remote-".
  const std::string name = std::string(kSchedulerThreadName).substr(0, kThreadNameBytes);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
  run_update_scheduler(env);
}

trov_common::Status start_auto_update_thread(SchedulerEnv env) {
  trov_common::thread::ThreadOptions options;
  options.name = kSchedulerThreadName;
  // The detached thread outlives this call, so it takes ownership of the environment by move.
  trov_common::Status started = trov_common::thread::spawn_detached(
      [env = std::move(env)]() mutable { auto_update_thread_main(std::move(env)); },
      std::move(options));
  if (!started) {
    LOG_ERROR(kLogTarget, "[root-update] Failed to start scheduler thread: {}",
              started.error().text());
  }
  return started;
}

void run_update_scheduler(const SchedulerEnv& env) {
  LOG_INFO(kLogTarget, "[root-update] Auto-update scheduler thread started.");
  env.sleep(kFirstCycleDelay);
  wait_out_failure_marker(env);
  // The result can be dropped: errors are already logged and the sleep already done inside.
  for (;;) (void)run_cycle_and_sleep(env);
}

void wait_out_failure_marker(const SchedulerEnv& env) {
  const std::string& path = env.failure_marker_path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const std::chrono::nanoseconds wait = marker_wait(path, env.now());
  if (wait > std::chrono::nanoseconds::zero()) {
    LOG_INFO(kLogTarget, "[root-update] Previous update failed; retrying in {} seconds.",
             std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    env.sleep(wait);
  }
  // Removed only after the wait. If the process restarts midway, the marker and its old time are
  // still there, and the next start waits just the remainder. An expired marker is removed without
  // a wait.
  if (::unlink(path.c_str()) == 0) {
    LOG_INFO(kLogTarget, "[root-update] Previous update retry interval elapsed.");
  } else if (errno != ENOENT) {
    LOG_WARN(kLogTarget, "[root-update] Failed to clear failure marker: {}",
             trov_common::Error::from_errno(errno).text());
  }
}

// The session gate comes before the lock, so a busy machine never takes it. Failures to lock or
// download come back as errors; a closed gate is an ordinary outcome.
CycleResult run_update_cycle(const SchedulerEnv& env) {
  LOG_INFO(kLogTarget, "[root-update] Running scheduled update check...");
  if (!env.no_active_session()) {
    LOG_INFO(kLogTarget, "[root-update] Active session in progress, retrying in 10 min.");
    return CycleOutcome::kActiveSession;
  }

  // Held until this cycle returns, download and installer launch included.
  trov_common::Result<UpdateLock> lock = acquire_update_lock(env.lock_path, env.root_uid);
  if (!lock) return tl::unexpected(std::move(lock).error());

  // Only an exact "Y" enables updates; an unset option counts as off.
  if (env.option_value("allow-auto-update") != "Y") {
    LOG_INFO(kLogTarget, "[root-update] Auto update is disabled, skipping.");
    return CycleOutcome::kNothingToDo;
  }
  if (!allowed_stock_name(env.app_name())) {
    LOG_INFO(kLogTarget, "[root-update] Custom client detected, skipping stock update.");
    return CycleOutcome::kNothingToDo;
  }

  // Done under the lock and after the gates, so a disabled or custom client leaves the temporary
  // folder untouched.
  remove_stale_update_dirs(env.temp_dir, env.now(), env.root_uid);

  const std::string link = env.lookup_update_link();
  if (link.empty()) {
    LOG_INFO(kLogTarget, "[root-update] No update available.");
    return CycleOutcome::kNothingToDo;
  }
  if (trov_common::Status downloaded = env.download_update(link); !downloaded) {
    return tl::unexpected(std::move(downloaded).error());
  }
  // The installer was started; whether it finishes is not known here.
  return CycleOutcome::kLaunched;
}

// Errors wait 1800 s, as a launch does, against a day when there was nothing to do.
std::chrono::seconds sleep_after(const CycleResult& result) {
  if (!result) return kSleepAfterError;
  switch (*result) {
    case CycleOutcome::kActiveSession:
      return kSleepAfterActiveSession;
    case CycleOutcome::kNothingToDo:
      return kSleepAfterNothingToDo;
    case CycleOutcome::kLaunched:
      return kSleepAfterLaunch;
  }
  // Reached only by a value outside the enum, which is treated like an error.
  return kSleepAfterError;
}

CycleResult run_cycle_and_sleep(const SchedulerEnv& env) {
  CycleResult result = run_update_cycle(env);
  if (!result) {
    LOG_ERROR(kLogTarget, "[root-update] Update check failed: {}", result.error().text());
  }
  // Sleeping before the return is what paces the scheduler's loop, which has no delay of its own.
  env.sleep(sleep_after(result));
  return result;
}

}  // namespace corvend_remote::updater
