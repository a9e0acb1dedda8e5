#pragma once

// Helpers shared by the JSON reader tests: whole-text reads on the text path and the held
// path, and generators of deeply nested values.

#include <string>
#include <string_view>

#include "libs/trov_common/src/json/reader.h"

namespace trov_common::json::testing {

// Skips one value that must fill the whole text.
inline DecodeStatus skip_all(std::string_view text) {
  TROV_JSON_ASSIGN(Reader r, Reader::open(text));
  TROV_JSON_TRY(r.skip_value());
  return r.finish();
}

// Holds one value that must fill the whole text.
inline DecodeResult<BufferedValue> hold_all(std::string_view text) {
  TROV_JSON_ASSIGN(Reader r, Reader::open(text));
  TROV_JSON_ASSIGN(BufferedValue v, r.read_buffered());
  TROV_JSON_TRY(r.finish());
  return v;
}

// `depth` nested empty arrays: [[[...]]].
inline std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace trov_common::json::testing
