/*
 * Reads typed values out of one parsed TOML table. Each reader looks its key up through find, asks
 * toml++ for the node as the wanted type, and treats a null answer like an absent key, so nothing
 * is converted between types. Collections are all or nothing: one unfit element discards the whole
 * result. TomlFields only refers to the table, so the table must outlive it and the pointers it
 * returns.
 */
#include "libs/trov_common/src/config/toml_fields.h"

#include <limits>

namespace trov_common::config {

// Looks up one key of this table; a dotted key is not followed as a path into nested tables.
const toml::node* TomlFields::find(std::string_view key) const { return table_.get(key); }

std::string TomlFields::text(std::string_view key, std::string_view fallback) const {
  const toml::node* node = find(key);
  if (node) {
    if (auto* s = node->as_string()) return s->get();
  }
  return std::string(fallback);
}

std::int32_t TomlFields::int32(std::string_view key, std::int32_t fallback) const {
  const toml::node* node = find(key);
  if (!node) return fallback;
  // A float such as 3.0 is not an integer node, so it gives the fallback too.
  auto* n = node->as_integer();
  if (!n) return fallback;
  std::int64_t v = n->get();
  // Checked before the cast, which would otherwise change the value: 2147483648 gives the
  // fallback, not a negative number.
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return fallback;
  }
  return static_cast<std::int32_t>(v);
}

std::int64_t TomlFields::int64(std::string_view key, std::int64_t fallback) const {
  const toml::node* node = find(key);
  if (node) {
    if (auto* n = node->as_integer()) return n->get();
  }
  return fallback;
}

bool TomlFields::boolean(std::string_view key, bool fallback) const {
  const toml::node* node = find(key);
  if (node) {
    if (auto* b = node->as_boolean()) return b->get();
  }
  return fallback;
}

std::map<std::string, std::string> TomlFields::string_map(std::string_view key) const {
  std::map<std::string, std::string> out;
  const toml::table* t = table(key);
  if (!t) return out;
  for (auto&& [k, v] : *t) {
    auto* s = v.as_string();
    // Drops the entries gathered so far, so callers don't get a partial map.
    if (!s) return {};
    out[std::string(k.str())] = s->get();
  }
  return out;
}

std::map<std::string, bool> TomlFields::bool_map(std::string_view key) const {
  std::map<std::string, bool> out;
  const toml::table* t = table(key);
  if (!t) return out;
  for (auto&& [k, v] : *t) {
    auto* b = v.as_boolean();
    if (!b) return {};
    out[std::string(k.str())] = b->get();
  }
  return out;
}

std::optional<std::vector<std::string>> TomlFields::string_list(std::string_view key) const {
  const toml::node* node = find(key);
  // An empty array passes and gives an empty list, which differs from none.
  if (!node || !node->as_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const toml::node& item : *node->as_array()) {
    auto* s = item.as_string();
    if (!s) return std::nullopt;
    out.push_back(s->get());
  }
  return out;
}

std::optional<std::vector<std::int32_t>> TomlFields::int32_list(std::string_view key,
                                                                std::size_t count) const {
  const toml::node* node = find(key);
  // The length is checked before the elements, so an array that is too long is refused, not cut.
  if (!node || !node->as_array() || node->as_array()->size() != count) return std::nullopt;
  std::vector<std::int32_t> out;
  for (const toml::node& item : *node->as_array()) {
    auto* n = item.as_integer();
    if (!n || n->get() < std::numeric_limits<std::int32_t>::min() ||
        n->get() > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::int32_t>(n->get()));
  }
  return out;
}

const toml::table* TomlFields::table(std::string_view key) const {
  const toml::node* node = find(key);
  return node ? node->as_table() : nullptr;
}

std::optional<std::vector<std::uint8_t>> toml_byte_array(const toml::node& node) {
  auto* array = node.as_array();
  if (!array) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(array->size());
  for (const toml::node& item : *array) {
    auto* n = item.as_integer();
    // The range check keeps the cast exact: 255 is accepted, while 256 or -1 refuses the whole
    // array.
    if (!n || n->get() < 0 || n->get() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n->get()));
  }
  return out;
}

}  // namespace trov_common::config
