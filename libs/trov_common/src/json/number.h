#pragma once

// The three classes a JSON number falls into, and the checks of the integer and float places.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "libs/trov_common/src/json/decode_error.h"

namespace trov_common::json {

enum class NumberKind : std::uint8_t {
  kUnsigned,  // no minus, fraction or exponent; up to 18446744073709551615
  kNegative,  // a minus, no fraction or exponent; -1 down to -9223372036854775808
  kFloat,     // everything else: a fraction, an exponent, -0, or an integer beyond both ranges
};

struct Number {
  NumberKind kind = NumberKind::kUnsigned;
  std::uint64_t u = 0;  // kUnsigned
  std::int64_t i = 0;   // kNegative
  double f = 0;         // kFloat

  static Number of_unsigned(std::uint64_t v) { return {NumberKind::kUnsigned, v, 0, 0}; }
  static Number of_negative(std::int64_t v) { return {NumberKind::kNegative, 0, v, 0}; }
  static Number of_float(double v) { return {NumberKind::kFloat, 0, 0, v}; }
  bool operator==(const Number&) const = default;
};

template <class T>
concept IntegerPlace = std::integral<T> && !std::same_as<T, bool>;

// The value of an integer place of type T: a float of any value is the wrong type, an
// integer outside T's range the wrong value. `offset` goes into the error.
template <IntegerPlace T>
DecodeResult<T> integer_from(const Number& n, std::size_t offset = 0) {
  if (n.kind == NumberKind::kFloat)
    return decode_fail(ErrorKind::kInvalidType, offset, "an integer");
  if (n.kind == NumberKind::kUnsigned) {
    if (n.u > static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max())) {
      return decode_fail(ErrorKind::kInvalidValue, offset, "an integer in range");
    }
    return static_cast<T>(n.u);
  }
  if constexpr (std::is_signed_v<T>) {
    if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n.i);
  }
  return decode_fail(ErrorKind::kInvalidValue, offset, "an integer in range");
}

// Any number as the nearest double.
double double_from(const Number& n) noexcept;
// Any number as the nearest float32: an integer directly (one rounding, not two), a
// fraction or exponent from the double already read. Past the float range: an infinity.
float float32_from(const Number& n) noexcept;

// Classifies one number token that already matched the JSON number grammar.
Number classify_number(std::string_view token) noexcept;

}  // namespace trov_common::json
