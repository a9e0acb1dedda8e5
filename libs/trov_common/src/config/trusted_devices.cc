/*
 * Keeps the trusted-device list in two places, as sealed JSON in Config2 and as a parsed copy in a
 * process-wide cache. A reading uses the cache once loaded; otherwise it copies the sealed text
 * out of Config2, opens it, parses it strictly and drops aged entries. Removing and clearing go
 * through store_trusted_devices, which replaces the record and the cache together under the
 * Config2 lock. A generation counter lets a slow reading notice that the cache changed meanwhile.
 * Code holding the cache lock must not enter Config2, as the order is Config2 first.
 */
#include "libs/trov_common/src/config/trusted_devices.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/json/decode_error.h"
#include "libs/trov_common/src/json/reader.h"
#include "libs/trov_common/src/json_write/json_write.h"
#include "libs/trov_common/src/log/log.h"

namespace trov_common::config {
namespace {

constexpr char kLogTarget[] = "trov_common::config";

using json::decode_fail;
using json::DecodeResult;
using json::DecodeStatus;
using json::ErrorKind;

// ---- Clock.

struct ClockHook {
  // Guards now_ms, which a test may replace while another thread reads the time.
  std::mutex lock;
  std::function<std::int64_t()> now_ms;
};

ClockHook& clock_hook() {
  static ClockHook* h = new ClockHook();
  return *h;
}

// Wall-clock milliseconds since the epoch; a clock before the epoch counts as 0.
std::int64_t now_ms() {
  // The hook is copied under the lock and called after its release, so a slow hook does not hold
  // up other threads and one that sets the clock does not deadlock.
  std::function<std::int64_t()> hook;
  {
    ClockHook& h = clock_hook();
    std::lock_guard guard(h.lock);
    hook = h.now_ms;
  }
  std::int64_t now = 0;
  if (hook) {
    now = hook();
  } else {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    now = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  }
  // Clamping here gives drop_aged the non-negative time its subtraction relies on.
  return std::max<std::int64_t>(now, 0);
}

// Keeps the entries made at most 90 days before `now`, in order; true when one was dropped.
bool drop_aged(std::vector<TrustedDevice>& devices, std::int64_t now) {
  // now >= 0, so the subtraction cannot overflow (time + age could).
  const std::int64_t oldest = now - kTrustedDeviceMaxAgeMs;
  // An entry exactly at the limit stays: with now at 7,776,000,005 the oldest allowed time is 5,
  // so 5 is kept and 4 dropped. Times in the future are kept as well.
  return std::erase_if(devices, [oldest](const TrustedDevice& d) { return d.time < oldest; }) > 0;
}

// ---- Cache.

struct Cache {
  std::shared_mutex lock;
  std::vector<TrustedDevice> devices;
  bool loaded = false;
  // Bumped by every store and unload, so that a reading that raced with one of them does
  // not put an older list back.
  std::uint64_t generation = 0;
};

// Created on first use and never destroyed, so it remains usable during process exit.
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// Takes the cache lock itself, so the caller must not hold it, but may hold the Config2 lock.
void put_in_cache(std::vector<TrustedDevice> devices) {
  Cache& c = cache();
  std::unique_lock write(c.lock);
  c.devices = std::move(devices);
  c.loaded = true;
  ++c.generation;
}

// ---- Strict reading.

constexpr std::array<std::string_view, 5> kFields{"hwid", "time", "id", "name", "platform"};
constexpr char kExpected[] = "struct TrustedDevice with 5 elements";

// The index is a position in kFields, and in the array form also the element's position. The cases
// and kFields must therefore keep the same order, with the default case serving index 4,
// "platform".
DecodeStatus read_field(json::Reader& r, std::size_t index, TrustedDevice& d) {
  switch (index) {
    case 0: {
      TROV_JSON_ASSIGN(d.hwid, r.read_byte_string());
      return {};
    }
    case 1: {
      TROV_JSON_ASSIGN(d.time, r.read_integer<std::int64_t>());
      return {};
    }
    case 2: {
      TROV_JSON_ASSIGN(d.id, r.read_string());
      return {};
    }
    case 3: {
      TROV_JSON_ASSIGN(d.name, r.read_string());
      return {};
    }
    default: {
      TROV_JSON_ASSIGN(d.platform, r.read_string());
      return {};
    }
  }
}

// One element: an object of the five fields by name, or an array of exactly the five.
DecodeResult<TrustedDevice> read_device(json::Reader& r) {
  TrustedDevice d;
  json::Seq seq;
  if (r.peek() == json::ValueKind::kArray) {
    TROV_JSON_TRY(r.begin_array());
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
      // Ending before the fifth element is an error; no field falls back to a default.
      if (!more) return decode_fail(ErrorKind::kInvalidLength, r.position(), kExpected);
      TROV_JSON_TRY(read_field(r, i, d));
    }
    TROV_JSON_TRY(r.end_array());
    return d;
  }
  TROV_JSON_TRY(r.begin_object());
  // One bit per field of kFields, used to find duplicates and gaps.
  unsigned seen = 0;
  std::string_view key;
  for (;;) {
    // Taken before the key is read, so a duplicate is reported from where that key's reading
    // began.
    const std::size_t at = r.position();
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) break;
    const auto it = std::find(kFields.begin(), kFields.end(), key);
    if (it == kFields.end()) {
      // Unknown keys are passed over with their values, so extra fields do not make the list
      // unreadable.
      TROV_JSON_TRY(r.skip_value());
      continue;
    }
    const auto index = static_cast<std::size_t>(it - kFields.begin());
    const unsigned bit = 1U << index;
    if ((seen & bit) != 0) return decode_fail(ErrorKind::kDuplicateField, at, "a new field");
    seen |= bit;
    TROV_JSON_TRY(read_field(r, index, d));
  }
  // All five bits make 31. An object without "name", which is bit 3, ends at 23 and is refused.
  if (seen != (1U << kFields.size()) - 1) {
    return decode_fail(ErrorKind::kMissingField, r.position(), kExpected);
  }
  return d;
}

// The first bad element ends the reading with its error, and the devices already read are
// discarded.
DecodeResult<std::vector<TrustedDevice>> read_devices(std::string_view text) {
  TROV_JSON_ASSIGN(json::Reader r, json::Reader::open(text));
  TROV_JSON_TRY(r.begin_array());
  std::vector<TrustedDevice> devices;
  json::Seq seq;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
    if (!more) break;
    TROV_JSON_ASSIGN(TrustedDevice d, read_device(r));
    devices.push_back(std::move(d));
  }
  TROV_JSON_TRY(r.finish());
  return devices;
}

}  // namespace

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  std::string out = "[";
  for (const TrustedDevice& d : devices) {
    // Only the opening bracket is present before the first device, so a size above 1 means a comma
    // is due.
    if (out.size() > 1) out.push_back(',');
    out.append("{\"hwid\":[");
    // The hardware id is written as an array of numbers, so bytes 1 and 255 become [1,255].
    for (std::size_t i = 0; i < d.hwid.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::append_uint(out, d.hwid[i]);
    }
    out.append("],\"time\":");
    json::append_int(out, d.time);
    out.append(",\"id\":");
    json::append_string(out, d.id);
    out.append(",\"name\":");
    json::append_string(out, d.name);
    out.append(",\"platform\":");
    json::append_string(out, d.platform);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::optional<std::vector<TrustedDevice>> parse_trusted_devices(std::string_view json) {
  auto devices = read_devices(json);
  if (!devices) return std::nullopt;  // the reason is of no use to anyone
  return std::move(*devices);
}

void store_trusted_devices(std::vector<TrustedDevice> devices) {
  drop_aged(devices, now_ms());
  const std::string text = trusted_devices_to_json(devices);
  // Text of exactly 1,048,576 bytes is still stored. Returning here leaves both Config2 and the
  // cache with the previous list.
  if (text.size() > kTrustedDevicesMaxJsonBytes) {
    LOG_ERROR(kLogTarget, "Trusted devices too large: {}", text.size());
    return;
  }
  // Serialised and sealed before update_config2 is entered, so the Config2 lock is not held during
  // that work.
  std::string sealed = encrypt_unless_encrypted(text, kTrustedDevicesSealLimit, "trusted_devices");
  update_config2([&](Config2& c) {
    c.trusted_devices = std::move(sealed);
    // Saved here rather than by update_config2, so the cache follows the save while the
    // Config2 lock is still held (Config2 before the cache).
    save_config2(c);
    put_in_cache(std::move(devices));
    // The record was already saved above, so update_config2 is told there is nothing more to save.
    return false;
  });
}

std::vector<TrustedDevice> trusted_devices_list() {
  Cache& c = cache();
  std::uint64_t generation = 0;
  {
    std::shared_lock read(c.lock);
    // The copy is made while the shared lock is held, so the caller's list is unaffected by later
    // stores.
    if (c.loaded) return c.devices;
    // Remembered before Config2 is read; if it differs at the end, another thread or the store
    // below has set the cache.
    generation = c.generation;
  }
  std::string stored;
  // The cache lock is released by now, which keeps the order of Config2 before the cache. Only the
  // text is copied here; opening and parsing happen after the callback.
  read_config2([&](const Config2& record) { stored = record.trusted_devices; });
  OpenedField opened = decrypt_if_encrypted(stored);
  // Not opened (empty, not sealed, or sealed on another machine): nothing is cached, so the
  // next reading tries again.
  if (!opened.decrypted) return {};
  // Text that opens but does not parse counts as an empty list, and unlike text that does not
  // open, that result is cached.
  std::vector<TrustedDevice> devices =
      parse_trusted_devices(opened.text).value_or(std::vector<TrustedDevice>{});
  // Overwrites the decrypted JSON once the devices hold their own copies of the values.
  sodium_memzero(opened.text.data(), opened.text.size());
  // A successful store fills the cache and bumps the generation, so the check below then leaves
  // the cache alone. If the store refuses the list for its size, the aged list is still cached
  // below.
  if (drop_aged(devices, now_ms())) store_trusted_devices(devices);
  {
    std::unique_lock write(c.lock);
    if (c.generation == generation) {
      c.devices = devices;
      c.loaded = true;
    }
  }
  return devices;
}

std::string trusted_devices_json() { return trusted_devices_to_json(trusted_devices_list()); }

void remove_trusted_devices_by_hwid(const std::vector<std::vector<std::uint8_t>>& hwids) {
  std::vector<TrustedDevice> devices = trusted_devices_list();
  // Ids match only when length and bytes are equal, and every entry with a listed id goes, not
  // just the first.
  std::erase_if(devices, [&hwids](const TrustedDevice& d) {
    return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
  });
  store_trusted_devices(std::move(devices));
}

// Going through the store also marks the cache as loaded with an empty list, so the next reading
// does not open Config2.
void clear_trusted_devices() { store_trusted_devices({}); }

void unload_trusted_devices_cache() {
  Cache& c = cache();
  std::unique_lock write(c.lock);
  c.devices.clear();
  c.loaded = false;
  // Makes a reading that began earlier discard its result instead of marking the old list as
  // loaded again.
  ++c.generation;
}

void SetTrustedDevicesClockForTesting(std::function<std::int64_t()> now_ms) {
  ClockHook& h = clock_hook();
  // The same lock now_ms takes to copy the hook, so a reader gets either the old clock or the new
  // one whole.
  std::lock_guard guard(h.lock);
  h.now_ms = std::move(now_ms);
}

void ResetTrustedDevicesCacheForTesting() { unload_trusted_devices_cache(); }

}  // namespace trov_common::config
