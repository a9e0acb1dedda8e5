#pragma once

// A JSON value built by the system itself (reply objects), written as compact text with the
// keys of every object, nested ones too, in ascending byte order. A plain value; values built
// here nest only a few levels, so writing and releasing them may recurse.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trov_common::json {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool v) : v_(v) {}
  JsonValue(std::uint64_t v) : v_(v) {}
  JsonValue(std::int64_t v) : v_(v) {}
  JsonValue(std::string v) : v_(std::move(v)) {}
  JsonValue(std::string_view v) : v_(std::string(v)) {}
  JsonValue(const char* v) : v_(std::string(v)) {}
  JsonValue(Array v) : v_(std::move(v)) {}
  JsonValue(Object v) : v_(std::move(v)) {}

  bool is_null() const { return v_.index() == 0; }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  // The member `key` of an object; null for a missing key or a value that is no object.
  const JsonValue& operator[](std::string_view key) const;

  // Appends the compact text.
  void append_to(std::string& out) const;
  // The compact text.
  std::string dump() const;

  bool operator==(const JsonValue&) const = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, std::string, Array, Object> v_;
};

}  // namespace trov_common::json
