/*
 * Returns the machine UUID's bytes, reading them with retries on the first call and from a cache
 * after that. If the first series of attempts fails, each later call makes a single new attempt
 * and falls back to the device public key from the installed KeyPairSource. The fallback is not
 * cached, so callers may see the key bytes change to the UUID bytes once a read succeeds.
 */
#include "libs/trov_common/src/config/machine_uid.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "libs/trov_common/src/config/key_pair_source.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/platform/machine_uuid.h"

namespace trov_common::config {
namespace {

constexpr char kLogTarget[] = "trov_common";
constexpr unsigned kMaxFailureLogs = 30;

struct UidState {
  std::mutex first_read;  // concurrent first callers wait here for the retries to end
  bool first_read_done = false;
  std::shared_mutex cache_lock;
  std::optional<std::vector<std::uint8_t>> cache;
  std::atomic<unsigned> failure_logs{0};

  std::shared_mutex hooks_lock;
  std::function<Result<std::string>()> source;
  std::function<void(std::chrono::milliseconds)> pause;
};

UidState& state() {
  static UidState* s = new UidState();
  return *s;
}

// The hook is copied under the lock and run outside it, so a slow source does not block a thread
// that wants to replace it.
Result<std::string> attempt() {
  UidState& s = state();
  std::function<Result<std::string>()> source;
  {
    std::shared_lock guard(s.hooks_lock);
    source = s.source;
  }
  return source ? source() : platform::read_machine_uuid();
}

void pause_between_attempts() {
  UidState& s = state();
  std::function<void(std::chrono::milliseconds)> pause;
  {
    std::shared_lock guard(s.hooks_lock);
    pause = s.pause;
  }
  if (pause) {
    pause(std::chrono::milliseconds(50));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Looks up the effective user, not the real one. Failed lookups, including one that needs more
// than the 16384-byte buffer, give "Unknown".
std::string effective_account_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result ||
      !result->pw_name) {
    return "Unknown";
  }
  // pw_name points into `buf`, so the text must be copied before this function returns.
  std::string name = result->pw_name;
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

std::vector<std::uint8_t> to_bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Fills the cache unless another thread won the race; returns what the cache holds.
std::vector<std::uint8_t> remember(std::vector<std::uint8_t> bytes) {
  UidState& s = state();
  std::unique_lock guard(s.cache_lock);
  // The first value stored wins, so threads that read at the same time all return the same bytes.
  if (!s.cache) s.cache = std::move(bytes);
  return *s.cache;
}

void first_read() {
  // With the 50 ms pause after each failure, eight failed attempts sleep about 400 ms in total,
  // and sixteen as root about 800 ms.
  const unsigned attempts = effective_account_name() == "root" ? 16 : 8;
  for (unsigned i = 0; i < attempts; ++i) {
    auto uuid = attempt();
    if (uuid) {
      remember(to_bytes(*uuid));
      return;
    }
    LOG_ERROR(kLogTarget, "Failed to get machine uid in macOS retry #{}: {}", i,
              uuid.error().message);
    pause_between_attempts();
  }
}

// Logs at most 30 failures until the counter is reset. The compare-exchange claims one slot per
// message; when another thread gets there first, `seen` is reloaded and the limit is checked
// again.
void log_failure(const Error& error) {
  std::atomic<unsigned>& logs = state().failure_logs;
  unsigned seen = logs.load();
  while (seen < kMaxFailureLogs) {
    if (logs.compare_exchange_weak(seen, seen + 1)) {
      LOG_ERROR(kLogTarget, "Failed to get machine uid: {}", error.message);
      return;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> machine_uid_bytes() {
  UidState& s = state();
  {
    std::lock_guard guard(s.first_read);
    if (!s.first_read_done) {
      first_read();
      // Set even when every attempt failed, so the long retry series is not repeated by each
      // caller.
      s.first_read_done = true;
    }
  }
  {
    std::shared_lock guard(s.cache_lock);
    if (s.cache) return *s.cache;
  }
  // A first call whose retries all failed also comes here, making 9 attempts in total, or 17 as
  // root.
  auto uuid = attempt();
  if (uuid) return remember(to_bytes(*uuid));
  log_failure(uuid.error());
  auto source = key_pair_source();
  // Without an installed source the result is an empty vector, which callers must be able to
  // handle.
  return source ? source->device_public_key() : std::vector<std::uint8_t>();
}

void SetMachineUuidSourceForTesting(std::function<Result<std::string>()> source,
                                    std::function<void(std::chrono::milliseconds)> pause) {
  UidState& s = state();
  std::unique_lock guard(s.hooks_lock);
  s.source = std::move(source);
  s.pause = std::move(pause);
}

void ResetMachineUidForTesting() {
  UidState& s = state();
  // Same lock order as machine_uid_bytes, where the first read fills the cache while `first_read`
  // is held. The test hooks stay installed.
  std::lock_guard first(s.first_read);
  std::unique_lock cache(s.cache_lock);
  s.first_read_done = false;
  s.cache.reset();
  s.failure_logs.store(0);
}

}  // namespace trov_common::config
