/*
 * Converts numbers into held values and held values into typed results. Each reader tests which
 * alternative storage_ holds and gives its content or a kInvalidType error at position 0. Strings,
 * arrays and objects come back as views into this value, byte lists as copies.
 */
#include "libs/trov_common/src/json/buffered_value.h"

namespace trov_common::json {

BufferedValue BufferedValue::of_number(const Number& n) {
  switch (n.kind) {
    case NumberKind::kUnsigned:
      return of_unsigned(n.u);
    case NumberKind::kNegative:
      return of_negative(n.i);
    case NumberKind::kFloat:
      return of_float(n.f);
  }
  // A kind outside the three cases ends here and is held as a float.
  return of_float(n.f);
}

DecodeResult<bool> BufferedValue::as_bool() const {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b;
  return decode_fail(ErrorKind::kInvalidType, 0, "a boolean");
}

DecodeResult<Number> BufferedValue::as_number() const {
  // kind() is the variant's index, so Kind and Storage must list their alternatives in the same
  // order; otherwise std::get would throw here.
  switch (kind()) {
    case Kind::kUnsigned:
      return Number::of_unsigned(std::get<std::uint64_t>(storage_));
    case Kind::kNegative:
      return Number::of_negative(std::get<std::int64_t>(storage_));
    case Kind::kFloat:
      return Number::of_float(std::get<double>(storage_));
    default:
      return decode_fail(ErrorKind::kInvalidType, 0, "a number");
  }
}

DecodeResult<float> BufferedValue::as_float32() const {
  TROV_JSON_ASSIGN(const Number n, as_number());
  return float32_from(n);
}

DecodeResult<std::string_view> BufferedValue::as_string() const {
  if (const std::string* s = std::get_if<std::string>(&storage_)) return std::string_view(*s);
  return decode_fail(ErrorKind::kInvalidType, 0, "a string");
}

DecodeResult<std::span<const BufferedValue>> BufferedValue::as_array() const {
  if (const Array* a = std::get_if<Array>(&storage_)) return std::span<const BufferedValue>(*a);
  return decode_fail(ErrorKind::kInvalidType, 0, "an array");
}

DecodeResult<std::span<const BufferedMember>> BufferedValue::as_object() const {
  if (const Object* o = std::get_if<Object>(&storage_)) return std::span<const BufferedMember>(*o);
  return decode_fail(ErrorKind::kInvalidType, 0, "an object");
}

DecodeResult<std::vector<std::uint8_t>> BufferedValue::as_bytes() const {
  const Array* a = std::get_if<Array>(&storage_);
  if (a == nullptr) return decode_fail(ErrorKind::kInvalidType, 0, "a byte array");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(a->size());
  for (const BufferedValue& element : *a) {
    // One bad element fails the whole list: [1, true] gives an error, not a list holding 1.
    TROV_JSON_ASSIGN(const std::uint8_t b, element.as_integer<std::uint8_t>());
    bytes.push_back(b);
  }
  return bytes;
}

DecodeResult<std::vector<std::uint8_t>> BufferedValue::as_byte_string() const {
  // The characters are copied as they are, with no decoding: "AB" gives the bytes 65 and 66.
  if (const std::string* s = std::get_if<std::string>(&storage_)) {
    return std::vector<std::uint8_t>(s->begin(), s->end());
  }
  return as_bytes();
}

}  // namespace trov_common::json
