/*
 * Resolves text options through an override map, the options stored in Config2 and a default map,
 * the first layer that holds the key deciding. Writers keep the stored layer small: values that
 * are pinned by an override or equal to the default are left out of it. Each SettingsMap locks
 * itself, while the stored options are reached only inside the read_config2 and update_config2
 * callbacks. Those update callbacks return whether they changed the record.
 */
#include "libs/trov_common/src/config/options.h"

#include <mutex>

#include "libs/trov_common/src/config/config2.h"

namespace trov_common::config {
namespace {

// `which` must be 0 to 7, as it is not checked. The array is not freed, so references to its maps
// stay valid until the process ends.
SettingsMap& map_of(int which) {
  static SettingsMap* maps = new SettingsMap[8];
  return maps[which];
}

}  // namespace

// Returns a copy because a reference into the map could be changed by a writer once the lock is
// released.
std::optional<std::string> SettingsMap::get(std::string_view key) const {
  std::shared_lock guard(lock_);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool SettingsMap::contains(std::string_view key) const {
  std::shared_lock guard(lock_);
  return map_.count(std::string(key)) != 0;
}

OptionMap SettingsMap::copy() const {
  std::shared_lock guard(lock_);
  return map_;
}

// The callback runs with the lock held, so it must not call set or write on the same map, which
// would deadlock, nor keep the reference after it returns.
void SettingsMap::read(const std::function<void(const OptionMap&)>& read) const {
  std::shared_lock guard(lock_);
  read(map_);
}

void SettingsMap::set(std::string key, std::string value) {
  std::unique_lock guard(lock_);
  map_[std::move(key)] = std::move(value);
}

void SettingsMap::write(const std::function<void(OptionMap&)>& change) {
  std::unique_lock guard(lock_);
  change(map_);
}

SettingsMap& override_options() { return map_of(0); }
SettingsMap& default_options() { return map_of(1); }
SettingsMap& override_local_options() { return map_of(2); }
SettingsMap& default_local_options() { return map_of(3); }
SettingsMap& override_display_options() { return map_of(4); }
SettingsMap& default_display_options() { return map_of(5); }
SettingsMap& builtin_options() { return map_of(6); }
SettingsMap& hard_options() { return map_of(7); }

// `stored` has no lock of its own here, so the caller must keep it from changing during the call.
// With a default of "a" and a stored "", the result is "" and not "a", because holding the key is
// what counts.
std::optional<std::string> layered_option_lookup(const SettingsMap& override_map,
                                                 const OptionMap& stored,
                                                 const SettingsMap& default_map,
                                                 std::string_view key) {
  if (auto v = override_map.get(key)) return v;
  if (auto it = stored.find(std::string(key)); it != stored.end()) return it->second;
  return default_map.get(key);
}

std::string option_value(std::string_view key) {
  std::optional<std::string> value;
  // The lookup runs inside the callback because it works on the record's own map by reference.
  read_config2([&](const Config2& c) {
    value = layered_option_lookup(override_options(), c.options, default_options(), key);
  });
  return value.value_or(std::string());
}

// Layers are applied from weakest to strongest: a key with default "1", stored "2" and override
// "3" ends up as "3".
OptionMap merged_options() {
  OptionMap out = default_options().copy();
  OptionMap stored;
  read_config2([&](const Config2& c) { stored = c.options; });
  for (auto& [k, v] : stored) out[k] = std::move(v);
  for (auto& [k, v] : override_options().copy()) out[k] = std::move(v);
  return out;
}

// With a default of "Y", "Y" is not storable and "N" is. A key without a default accepts any
// value, unless the override map holds that key.
bool option_is_storable(const SettingsMap& override_map, std::string_view key,
                        const SettingsMap& default_map, std::string_view value) {
  if (override_map.contains(key)) return false;
  auto def = default_map.get(key);
  return !(def && *def == value);
}

void store_option(std::string_view key, std::string_view value) {
  const bool storable = option_is_storable(override_options(), key, default_options(), value);
  const std::string k(key);
  update_config2([&](Config2& c) {
    // A value that must not be stored also removes an older stored one; otherwise the old value
    // would go on hiding the default. Erasing a missing key counts as no change.
    if (!storable || value.empty()) return c.options.erase(k) != 0;
    auto it = c.options.find(k);
    if (it != c.options.end() && it->second == value) return false;
    c.options[k] = std::string(value);
    return true;
  });
}

void replace_stored_options(OptionMap options) {
  // Filtering comes before the comparison, so a list that differs from the stored one only by
  // default or pinned values causes no change.
  std::erase_if(options, [](const auto& entry) {
    return !option_is_storable(override_options(), entry.first, default_options(), entry.second);
  });
  update_config2([&](Config2& c) {
    if (c.options == options) return false;
    c.options = std::move(options);
    return true;
  });
}

// A key without a default gives false, even for an empty value.
bool option_equals_default(std::string_view key, std::string_view value) {
  auto def = default_options().get(key);
  return def && *def == value;
}

void ResetOptionMapsForTesting() {
  for (int i = 0; i < 8; ++i) map_of(i).write([](OptionMap& m) { m.clear(); });
}

}  // namespace trov_common::config
