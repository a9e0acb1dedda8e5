/*
 * Keeps one key pair per process in a mutex-guarded cache, filled from the Config file or, when
 * the file holds no usable pair, by generating one with libsodium. A new pair is cached and
 * returned at once while a detached thread writes it to the file, because the caller may already
 * hold the Config lock which that write needs. Until the write is done the new pair exists only in
 * memory, so later lookups depend on the cache rather than on the file. Callers receive full
 * copies, and CacheSource narrows these down to the public half.
 */
#include "libs/trov_common/src/config/key_pair.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/thread/thread.h"

namespace trov_common::config {
namespace {

constexpr char kLogTarget[] = "trov_common::config";

static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32);

// The starter has its own lock because it is read while device_key_pair still holds `lock`; taking
// that non-recursive mutex a second time would deadlock.
struct KeyPairCache {
  std::mutex lock;  // held across the file read and the generation: one pair per process
  std::optional<DeviceKeyPair> pair;

  std::shared_mutex hooks_lock;
  std::function<Status(std::function<void()>)> starter;
};

// Allocated once and not freed, so a thread still running during process exit does not meet a
// destroyed mutex.
KeyPairCache& cache() {
  static KeyPairCache* c = new KeyPairCache();
  return *c;
}

Status start_storing_thread(std::function<void()> body) {
  KeyPairCache& c = cache();
  std::function<Status(std::function<void()>)> starter;
  {
    // The starter is copied out and called after the lock is released, so it may itself replace
    // the hook without deadlocking.
    std::shared_lock guard(c.hooks_lock);
    starter = c.starter;
  }
  if (starter) return starter(std::move(body));
  return thread::spawn_detached(std::move(body));
}

void wipe(DeviceKeyPair& pair) { sodium_memzero(pair.secret_key.data(), pair.secret_key.size()); }

// The file's pair when usable; a pair of other lengths would make libsodium read past it.
std::optional<DeviceKeyPair> usable_pair_from_file() {
  Config record = load_config_file();
  std::optional<DeviceKeyPair> out;
  if (is_usable_key_pair(record.key_pair)) out = record.key_pair;
  wipe(record.key_pair);
  return out;
}

// Runs with the cache lock held by device_key_pair, so two threads cannot both generate a pair.
DeviceKeyPair generate_and_store(const std::string& id_for_log) {
  LOG_INFO(kLogTarget, "Generated new keypair for id: {}", id_for_log);
  DeviceKeyPair pair;
  pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0 ||
      crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data()) != 0) {
    std::fputs("failed to generate key pair\n", stderr);
    std::abort();
  }
  DeviceKeyPair for_thread = pair;
  // The thread takes the Config lock on its own; this caller may hold it, so never wait here.
  auto started = start_storing_thread(
      [stored = std::move(for_thread)]() mutable { save_generated_key_pair(std::move(stored)); });
  // Going on without the thread would leave the pair in memory only, and the next process would
  // generate a different one. The log is flushed first because abort runs no exit handlers.
  if (!started) {
    LOG_ERROR(kLogTarget, "failed to spawn thread: {}", started.error().message);
    log::flush();
    std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().message.c_str());
    std::abort();
  }
  return pair;
}

class CacheSource : public KeyPairSource {
 public:
  std::vector<std::uint8_t> device_public_key() override {
    DeviceKeyPair pair = device_key_pair();
    // Clears the secret half of this copy only; the cached pair stays intact.
    wipe(pair);
    return pair.public_key;
  }
  std::optional<std::vector<std::uint8_t>> stored_public_key() override {
    auto pair = stored_key_pair();
    if (!pair) return std::nullopt;
    wipe(*pair);
    return pair->public_key;
  }
};

}  // namespace

bool is_usable_key_pair(const KeyPairBytes& pair) {
  return pair.secret_key.size() == crypto_sign_SECRETKEYBYTES &&
         pair.public_key.size() == crypto_sign_PUBLICKEYBYTES;
}

DeviceKeyPair device_key_pair() {
  KeyPairCache& c = cache();
  std::lock_guard guard(c.lock);
  if (c.pair) return *c.pair;
  Config record = load_config_file();
  DeviceKeyPair pair;
  if (is_usable_key_pair(record.key_pair)) {
    pair = record.key_pair;
  } else {
    pair = generate_and_store(record.id);
  }
  wipe(record.key_pair);
  // Set before the lock is released, so a waiting caller gets this pair even if the file has not
  // been written yet.
  c.pair = pair;
  return pair;
}

std::optional<DeviceKeyPair> stored_key_pair() {
  KeyPairCache& c = cache();
  std::lock_guard guard(c.lock);
  if (c.pair) return c.pair;
  auto pair = usable_pair_from_file();
  // A missing pair is not remembered, so the next call reads the file again and can find one
  // stored since.
  if (pair) c.pair = pair;
  return pair;
}

void save_generated_key_pair(DeviceKeyPair pair) {
  update_config([&](Config& record) {
    // The old secret is zeroed before the assignment, which may free its buffer with the bytes
    // still in it.
    wipe(record.key_pair);
    record.key_pair = pair;
    return true;
  });
  wipe(pair);
}

// With pair A cached and B passed in, the cache is emptied and the next lookup reads the file;
// with A passed in, or nothing cached, nothing changes.
void invalidate_key_pair_cache_unless(const KeyPairBytes& pair) {
  KeyPairCache& c = cache();
  std::lock_guard guard(c.lock);
  if (!c.pair || *c.pair == pair) return;
  wipe(*c.pair);
  c.pair.reset();
  LOG_INFO(kLogTarget, "key pair cache invalidated");
}

std::shared_ptr<KeyPairSource> device_key_pair_source() {
  static const std::shared_ptr<KeyPairSource> source = std::make_shared<CacheSource>();
  return source;
}

void ResetKeyPairCacheForTesting() {
  KeyPairCache& c = cache();
  std::lock_guard guard(c.lock);
  if (c.pair) wipe(*c.pair);
  c.pair.reset();
}

void SetKeyPairThreadStarterForTesting(std::function<Status(std::function<void()>)> starter) {
  KeyPairCache& c = cache();
  std::unique_lock guard(c.hooks_lock);
  c.starter = std::move(starter);
}

}  // namespace trov_common::config
