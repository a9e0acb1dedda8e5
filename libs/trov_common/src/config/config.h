#pragma once

// The device identity record (`Config`, file "<app>.toml") and its process-wide copy
// `current_config`: loaded once on first use (which validates the password storage and makes
// sure the device has an id), guarded by a read-write lock and written through at every
// change. The id is held in clear in memory and only ever written sealed, as enc_id.
// Any thread may call these.
//
// Locks are not recursive: code running inside update_config must not read the record again.
// Lock order: this record, then Config2, then the key-pair cache.

#include <functional>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "libs/trov_common/src/config/config_types.h"
#include "libs/trov_common/src/config/toml_writer.h"

namespace trov_common::config {

inline constexpr char kConfigSuffix[] = "";

// The TOML form of Config for load_record_file / store_record_file. The id is never written.
struct ConfigFormat {
  using Record = Config;
  static std::optional<Config> read(const toml::table& table);
  static void write(const Config& record, TomlDocument& doc);
};

// The record in the file, or defaults (see load_record_file).
Config load_config_file();
// Writes `record` with the id sealed into enc_id, a legacy password sealed and an invalid
// password storage cleared. Works on a copy; failures are logged.
void save_config(const Config& record);

// A full copy of the current record.
Config config_snapshot();
// Makes `record` the current one and saves it; false (nothing written) when it is equal.
// Empties the key-pair cache when the record brings a different pair.
bool replace_config(Config record);

// Runs `read` on the current record under the read lock.
void read_config(const std::function<void(const Config&)>& read);
// Runs `change` under the write lock; when it returns true the record is saved, then
// `after_save` runs, both before the lock is released. Returns what `change` returned.
bool update_config(const std::function<bool(Config&)>& change,
                   const std::function<void()>& after_save = {});

// The record's debug form with password, salt and secret key shown only as empty or not.
std::string config_debug_text(const Config& record);
// Name of the copy kept of a Config file that exists but does not load.
std::string unreadable_config_copy_path();

// Drops the current record so that the next access runs the first use again.
void ResetConfigForTesting();

}  // namespace trov_common::config
