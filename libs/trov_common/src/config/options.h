#pragma once

// Options: text values under kebab-case keys, read through three layers (override map, the
// options stored in Config2, default map) and stored only when they differ from what the
// maps already give. The eight settings maps are filled by the custom-client file at start-up
// and only read afterwards. Any thread may call these.

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace trov_common::config {

using OptionMap = std::map<std::string, std::string>;

// One process-wide settings map behind its own read-write lock.
class SettingsMap {
 public:
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  OptionMap copy() const;
  // Runs `read` on the map under the read lock.
  void read(const std::function<void(const OptionMap&)>& read) const;
  // Sets one entry; only the custom-client file writes, at start-up.
  void set(std::string key, std::string value);
  // Runs `change` on the map under the write lock.
  void write(const std::function<void(OptionMap&)>& change);

 private:
  mutable std::shared_mutex lock_;
  OptionMap map_;
};

SettingsMap& override_options();
SettingsMap& default_options();
SettingsMap& override_local_options();
SettingsMap& default_local_options();
SettingsMap& override_display_options();
SettingsMap& default_display_options();
SettingsMap& builtin_options();
SettingsMap& hard_options();

// The value from the first layer holding `key` (a stored empty value counts and hides the
// default); none when no layer holds it.
std::optional<std::string> layered_option_lookup(const SettingsMap& override_map,
                                                 const OptionMap& stored,
                                                 const SettingsMap& default_map,
                                                 std::string_view key);
// The effective value of a general option; empty when no layer holds the key.
std::string option_value(std::string_view key);
// Every general option with its effective value.
OptionMap merged_options();
// Whether `value` for `key` belongs in the stored layer: not pinned by the override map and
// not equal to the default.
bool option_is_storable(const SettingsMap& override_map, std::string_view key,
                        const SettingsMap& default_map, std::string_view value);
// Sets one general option; saves Config2 only when the stored layer changed.
void store_option(std::string_view key, std::string_view value);
// Replaces the stored layer with the storable entries of `options` (empty values included).
void replace_stored_options(OptionMap options);
// Whether default_options holds `key` with exactly `value`.
bool option_equals_default(std::string_view key, std::string_view value);

// Empties all eight settings maps.
void ResetOptionMapsForTesting();

}  // namespace trov_common::config
