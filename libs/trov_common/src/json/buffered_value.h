#pragma once

// The held form of one JSON value: what the decoder builds when a content comes before its
// tag. Object members keep the order of the text, and a repeated key appears twice, so
// readers of held values can reject repeated members exactly as the text readers do.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/trov_common/src/json/decode_error.h"
#include "libs/trov_common/src/json/number.h"

namespace trov_common::json {

struct BufferedMember;

class BufferedValue {
 public:
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kNegative,
    kFloat,
    kString,
    kArray,
    kObject
  };
  using Array = std::vector<BufferedValue>;
  using Object = std::vector<BufferedMember>;

  BufferedValue() = default;  // null

  // Values of each kind (null is the default).
  static BufferedValue of_bool(bool v);
  static BufferedValue of_unsigned(std::uint64_t v);
  static BufferedValue of_negative(std::int64_t v);
  static BufferedValue of_float(double v);
  static BufferedValue of_number(const Number& n);
  static BufferedValue of_string(std::string v);
  static BufferedValue of_array(Array v);
  static BufferedValue of_object(Object v);

  // Which of the eight kinds this value is.
  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  // True for the JSON null.
  bool is_null() const noexcept { return kind() == Kind::kNull; }

  // A flag: true or false only.
  DecodeResult<bool> as_bool() const;
  // Any number, with its class.
  DecodeResult<Number> as_number() const;
  // An integer place of type T (see integer_from).
  template <IntegerPlace T>
  DecodeResult<T> as_integer() const {
    TROV_JSON_ASSIGN(const Number n, as_number());
    return integer_from<T>(n);
  }
  // A float32 place: any number, rounded to the nearest float.
  DecodeResult<float> as_float32() const;
  // A string; the view lives as long as this value.
  DecodeResult<std::string_view> as_string() const;
  // The elements of an array.
  DecodeResult<std::span<const BufferedValue>> as_array() const;
  // The members of an object, in text order, repeats included.
  DecodeResult<std::span<const BufferedMember>> as_object() const;
  // A byte list: an array of integers 0 to 255.
  DecodeResult<std::vector<std::uint8_t>> as_bytes() const;
  // A byte string: a byte list, or a string standing for its UTF-8 bytes.
  DecodeResult<std::vector<std::uint8_t>> as_byte_string() const;

  bool operator==(const BufferedValue&) const = default;

 private:
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;
  explicit BufferedValue(Storage s);
  friend class Reader;  // builds values in place

  Storage storage_;
};

struct BufferedMember {
  std::string key;
  BufferedValue value;

  bool operator==(const BufferedMember&) const = default;
};

// Defined here, where BufferedMember is complete, so that every compiler can instantiate the
// storage's destructor.
inline BufferedValue::BufferedValue(Storage s) : storage_(std::move(s)) {}
inline BufferedValue BufferedValue::of_bool(bool v) {
  return BufferedValue(Storage(std::in_place_index<1>, v));
}
inline BufferedValue BufferedValue::of_unsigned(std::uint64_t v) {
  return BufferedValue(Storage(std::in_place_index<2>, v));
}
inline BufferedValue BufferedValue::of_negative(std::int64_t v) {
  return BufferedValue(Storage(std::in_place_index<3>, v));
}
inline BufferedValue BufferedValue::of_float(double v) {
  return BufferedValue(Storage(std::in_place_index<4>, v));
}
inline BufferedValue BufferedValue::of_string(std::string v) {
  return BufferedValue(Storage(std::in_place_index<5>, std::move(v)));
}
inline BufferedValue BufferedValue::of_array(Array v) {
  return BufferedValue(Storage(std::in_place_index<6>, std::move(v)));
}
inline BufferedValue BufferedValue::of_object(Object v) {
  return BufferedValue(Storage(std::in_place_index<7>, std::move(v)));
}

}  // namespace trov_common::json
