#pragma once

// The one procedure by which every configuration record is read from its TOML file (defaults
// on any failure) and stored (atomically, mode 0600). Any thread may call these; callers
// serialise stores of one record (they hold that record's write lock).

#include <sys/types.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>
#include <tl/expected.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/config/toml_writer.h"

namespace trov_common::config {

class RecordFileError {
 public:
  enum class Kind {
    BadTomlData,
    DirectoryCreationFailed,
    GeneralLoadError,
    BadConfigDirectory,
    SerializeTomlError,
    WriteConfigurationFileError,
    ReadConfigurationFileError,
    OpenConfigurationFileError,
    SetPermissionsFileError,
  };

  explicit RecordFileError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The fixed text of the kind; only BadConfigDirectory carries a text of its own.
  std::string display() const;
  bool operator==(const RecordFileError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// A record kept in one TOML file. `read` maps a parsed top-level table onto the record
// (tolerant fields take their defaults; none when a strictly read field does not fit);
// `write` adds the record's fields to a document in field order. The default record is
// `Record{}`.
template <class F>
concept RecordFormat = requires(const toml::table& table, const typename F::Record& record,
                                TomlDocument& doc) {
  { F::read(table) } -> std::same_as<std::optional<typename F::Record>>;
  { F::write(record, doc) } -> std::same_as<void>;
};

namespace detail {
// Size limit, UTF-8 check, byte-order mark, key-segment limits and TOML parse of a file's bytes.
tl::expected<toml::table, RecordFileError> parse_record_bytes(std::string_view bytes);
// Logs "Failed to load config '<path>': <text>".
void log_load_failure(const std::string& path, const RecordFileError& error);
// The file's bytes, none when it does not exist; past kMaxRecordFileBytes + 1 nothing is read.
tl::expected<std::optional<std::string>, RecordFileError> read_record_bytes(
    const std::string& path);
// Creates the folder, produces the text and replaces the file atomically.
tl::expected<void, RecordFileError> store_record_text(
    const std::string& path, const std::function<Result<std::string>()>& produce);
// Logs "Failed to store <suffix> config: <text>".
void log_store_failure(std::string_view suffix, const RecordFileError& error);
}  // namespace detail

// Steps after reading: UTF-8 check, byte-order mark, TOML parse, mapping onto the record.
template <RecordFormat F>
tl::expected<typename F::Record, RecordFileError> decode_record(std::string_view bytes) {
  auto table = detail::parse_record_bytes(bytes);
  if (!table) return tl::unexpected(table.error());
  auto record = F::read(*table);
  if (!record) return tl::unexpected(RecordFileError(RecordFileError::Kind::BadTomlData));
  return std::move(*record);
}

// The record's TOML text.
template <RecordFormat F>
Result<std::string> encode_record(const typename F::Record& record) {
  TomlDocument doc;
  F::write(record, doc);
  return doc.text();
}

// Reads the record of `suffix` from its file. A missing file gives the default silently;
// any other failure is logged and gives the default.
template <RecordFormat F>
typename F::Record load_record_file(std::string_view suffix);

// Stores the whole record of `suffix`; a failure is logged, and the old file stays. A text the
// next load would refuse (see record_scan.h) is a failure too.
template <RecordFormat F>
void store_record_file(std::string_view suffix, const typename F::Record& record);

// Path of the record file of `suffix` (config_file_path).
std::string record_file_path(std::string_view suffix);

// Temporary name beside `file_name`: its extension replaced by "<pid>_ThreadId(<n>)_<stamp>".
std::string temp_file_name(std::string_view file_name, pid_t pid, std::uint64_t thread_number,
                           std::uint64_t stamp);
// This thread's number in temporary names: 1, 2, ... in the order threads first ask.
std::uint64_t current_thread_number();

// Replaces the wall clock of temporary-name stamps (nanoseconds since the epoch; none reads as
// before the epoch). An empty function restores the real clock.
void SetStampClockForTesting(std::function<std::optional<std::uint64_t>()> clock);

template <RecordFormat F>
typename F::Record load_record_file(std::string_view suffix) {
  const std::string path = record_file_path(suffix);
  auto bytes = detail::read_record_bytes(path);
  if (!bytes) {
    detail::log_load_failure(path, bytes.error());
    return {};
  }
  if (!*bytes) return {};
  auto record = decode_record<F>(**bytes);
  if (!record) {
    detail::log_load_failure(path, record.error());
    return {};
  }
  return std::move(*record);
}

template <RecordFormat F>
void store_record_file(std::string_view suffix, const typename F::Record& record) {
  auto stored = detail::store_record_text(record_file_path(suffix),
                                          [&record] { return encode_record<F>(record); });
  if (!stored) detail::log_store_failure(suffix, stored.error());
}

}  // namespace trov_common::config
