#pragma once

// Tolerant readers over a parsed TOML table: a key that is absent, or whose value does not
// fit the field's type, yields the field's default. Keys are matched exactly.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace trov_common::config {

class TomlFields {
 public:
  explicit TomlFields(const toml::table& table) : table_(table) {}

  // The node under `key`, or null.
  const toml::node* find(std::string_view key) const;
  // A string value, else `fallback`.
  std::string text(std::string_view key, std::string_view fallback = {}) const;
  // An integer within the signed 32-bit range, else `fallback`.
  std::int32_t int32(std::string_view key, std::int32_t fallback = 0) const;
  // An integer, else `fallback`.
  std::int64_t int64(std::string_view key, std::int64_t fallback = 0) const;
  // A boolean, else `fallback`.
  bool boolean(std::string_view key, bool fallback = false) const;
  // A table of strings; empty when it is no table or any entry is not a string.
  std::map<std::string, std::string> string_map(std::string_view key) const;
  // A table of booleans; empty when it is no table or any entry is not a boolean.
  std::map<std::string, bool> bool_map(std::string_view key) const;
  // An array of strings; none when it is no array or any element is not a string.
  std::optional<std::vector<std::string>> string_list(std::string_view key) const;
  // An array of exactly `count` signed 32-bit integers; none otherwise.
  std::optional<std::vector<std::int32_t>> int32_list(std::string_view key,
                                                      std::size_t count) const;
  // The nested table under `key`, or null when absent or not a table.
  const toml::table* table(std::string_view key) const;

 private:
  const toml::table& table_;
};

// Integers 0..255 of one array as bytes; none when any element is not such an integer.
std::optional<std::vector<std::uint8_t>> toml_byte_array(const toml::node& node);

}  // namespace trov_common::config
