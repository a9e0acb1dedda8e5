#pragma once

// The machine-wide server-and-options record (`Config2`, file "<app>2.toml") and its
// process-wide copy `current_config2`: loaded lazily once, guarded by a read-write lock, and
// written through at every change. The unlock PIN and the proxy password are plain in memory
// and sealed in the file. Any thread may call these.
//
// Locks are not recursive: code running inside update_config2 must not call anything that
// reads the record (option_value, config2_snapshot, ...). Lock order: the Config record, then
// Config2, then the option maps, the server-latency table and the trusted-device cache.

#include <cstdint>
#include <functional>
#include <optional>

#include <toml++/toml.h>

#include "libs/trov_common/src/config/config_types.h"
#include "libs/trov_common/src/config/toml_writer.h"

namespace trov_common::config {

inline constexpr char kConfig2Suffix[] = "2";

enum NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };

// The TOML form of Config2 for load_record_file / store_record_file. Texts are written as
// given (the sealing happens in save_config2).
struct Config2Format {
  using Record = Config2;
  // None when "socks" is present but not a table (the one strictly read field).
  static std::optional<Config2> read(const toml::table& table);
  static void write(const Config2& record, TomlDocument& doc);
};

// The record in the file, or defaults (see load_record_file).
Config2 load_config2_file();
// Writes `record` with the unlock PIN and proxy password sealed, keeping the file's sealed
// texts when they still open to the same values. Failures are logged.
void save_config2(const Config2& record);

// A full copy of the current record (plain PIN and proxy password, sealed trusted devices).
Config2 config2_snapshot();
// Makes `record` the current one and saves it; false (nothing written) when it is equal.
// A changed trusted-device text also drops the trusted-device cache.
bool replace_config2(Config2 record);

std::int32_t nat_type_value();
// Sets nat_type and saves when it differs.
void store_nat_type(std::int32_t nat_type);
// The stored serial when greater than 3, else 3.
std::int32_t serial_value();
// Sets serial and saves when it differs.
void store_serial(std::int32_t serial);

// Runs `read` on the current record under the read lock.
void read_config2(const std::function<void(const Config2&)>& read);
// Runs `change` under the write lock; when it returns true the record is saved before the
// lock is released. Returns what `change` returned.
bool update_config2(const std::function<bool(Config2&)>& change);

// Drops the current record so that the next access loads the file again.
void ResetConfig2ForTesting();

}  // namespace trov_common::config
