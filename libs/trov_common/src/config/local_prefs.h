#pragma once

// The local preferences record (`LocalPrefs`, file "<app>_local.toml") and its process-wide
// copy: loaded once on first use, guarded by a read-write lock and written through at every
// change. Only the stored local options are used here; the other fields are kept as read.
// Any thread may call these.

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "libs/trov_common/src/config/config_types.h"
#include "libs/trov_common/src/config/toml_writer.h"

namespace trov_common::config {

inline constexpr char kLocalPrefsSuffix[] = "_local";

// The TOML form of LocalPrefs for load_record_file / store_record_file.
struct LocalPrefsFormat {
  using Record = LocalPrefs;
  static std::optional<LocalPrefs> read(const toml::table& table);
  static void write(const LocalPrefs& record, TomlDocument& doc);
};

// The record in the file, or defaults (see load_record_file).
LocalPrefs load_local_prefs_file();
// Writes the record; failures are logged.
void save_local_prefs(const LocalPrefs& record);

// The local option from the override map, the stored options or the default map, in that
// order; empty when none holds the key.
std::string local_option_value(std::string_view key);
// Stores, replaces or (for an empty or default value, or a key the override map pins)
// removes the stored local option; saves only when the record changed.
void store_local_option(std::string_view key, std::string_view value);

// Drops the current record so that the next access loads the file again.
void ResetLocalPrefsForTesting();

}  // namespace trov_common::config
