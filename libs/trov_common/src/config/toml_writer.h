#pragma once

// Writes record files in our own TOML layout: plain values first, one per line, then each
// table with its header. toml++ only parses; nothing here depends on its formatter.
// Plain values: any thread may build and write its own document.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::config {

// One TOML value: a text, an integer, a boolean or an array of values.
struct TomlValue {
  using Array = std::vector<TomlValue>;
  std::variant<std::string, std::int64_t, bool, Array> value;

  TomlValue(std::string text) : value(std::move(text)) {}
  TomlValue(std::string_view text) : value(std::string(text)) {}
  TomlValue(const char* text) : value(std::string(text)) {}
  TomlValue(std::int64_t number) : value(number) {}
  TomlValue(std::int32_t number) : value(std::int64_t{number}) {}
  TomlValue(bool flag) : value(flag) {}
  TomlValue(Array items) : value(std::move(items)) {}
};

// Key and value lines under one table header (or at the top level).
class TomlTable {
 public:
  // Appends one entry; entries are written in the order they were added.
  void add(std::string key, TomlValue value);
  const std::vector<std::pair<std::string, TomlValue>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, TomlValue>> entries_;
};

class TomlDocument {
 public:
  // A top-level plain value; written before every table.
  void add(std::string key, TomlValue value);
  // A table section; written after the plain values, in the order tables were added. An
  // empty table still writes its header.
  TomlTable& add_table(std::string key);
  // The whole text; fails when a key or text is not valid UTF-8 (TOML cannot hold it).
  Result<std::string> text() const;

 private:
  TomlTable top_;
  std::vector<std::pair<std::string, TomlTable>> tables_;
};

// A text in its TOML string form: literal ('...', '''...''') when the text allows it,
// else basic ("...", """...""") with escapes.
std::string toml_string(std::string_view text);
// A key: bare when it is non-empty and only ASCII letters, digits, "_" and "-", else quoted.
std::string toml_key(std::string_view key);

}  // namespace trov_common::config
