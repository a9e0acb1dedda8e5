#pragma once

// The trusted-device list, kept in Config2.trusted_devices as the sealed text of a compact JSON
// list, and a process-wide cache of it. Entries arrive only inside a pushed Config2; the
// service lists them, removes them by hardware id and clears them. Entries older than 90 days
// are dropped at every store and at the first reading after start; a list whose JSON text
// passes 1 MiB is not stored.
//
// Any thread. Lock order: the Config record, then Config2, then the cache; callers may hold
// the Config write lock (a permanent-password change clears the list).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov_common::config {

// One trusted peer.
struct TrustedDevice {
  std::vector<std::uint8_t> hwid;  // the key entries are removed by
  std::int64_t time = 0;           // when the entry was made, ms since the Unix epoch
  std::string id;
  std::string name;
  std::string platform;

  bool operator==(const TrustedDevice&) const = default;
};

inline constexpr std::int64_t kTrustedDeviceMaxAgeMs = 7'776'000'000;  // 90 days
inline constexpr std::size_t kTrustedDevicesMaxJsonBytes = 1'048'576;

// The list (a copy): from the cache, else opened and parsed from Config2 and aged.
std::vector<TrustedDevice> trusted_devices_list();
// Drops aged entries, then seals, saves and caches the rest; logs and changes nothing when
// the JSON text is over 1 MiB.
void store_trusted_devices(std::vector<TrustedDevice> devices);
// The compact JSON text of `devices`.
std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices);
// The list in `json`, read strictly: any bad element makes it none.
std::optional<std::vector<TrustedDevice>> parse_trusted_devices(std::string_view json);
// The JSON text of trusted_devices_list(), in clear, for the "trusted-devices" query.
std::string trusted_devices_json();
// Removes every entry whose hwid equals one of `hwids` and stores the rest (also when none
// matched). The dispatcher's RemoveTrustedDevices.
void remove_trusted_devices_by_hwid(const std::vector<std::vector<std::uint8_t>>& hwids);
// Stores the sealed empty list "[]" and saves Config2, whether or not it changed. The
// dispatcher's ClearTrustedDevices, and the permanent-password change's.
void clear_trusted_devices();
// Forgets the cached list so the next reading opens Config2's text again. Called by
// replace_config2 under the Config2 write lock when a push changes the list.
void unload_trusted_devices_cache();

// Replaces the wall clock (ms since the epoch) used for the age limit; empty restores it.
void SetTrustedDevicesClockForTesting(std::function<std::int64_t()> now_ms);
// Empties the cache and marks it not loaded.
void ResetTrustedDevicesCacheForTesting();

}  // namespace trov_common::config
