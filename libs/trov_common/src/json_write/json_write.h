#pragma once

// Appenders for the compact JSON text of IPC messages and records: exact number forms and
// escapes, written straight into the caller's buffer with no intermediate strings.

#include <cstdint>
#include <string>
#include <string_view>

namespace trov_common::json {

// Appends `text` as a JSON string: quote, backslash and the control characters escaped
// (\b \t \n \f \r, others as lower-case \u00xx); solidus, DEL and non-ASCII left raw.
// Ill-formed UTF-8 is written as U+FFFD, one per maximal ill-formed subsequence.
void append_string(std::string& out, std::string_view text);
// Appends a one-character JSON string; a value that is no Unicode scalar gives U+FFFD.
void append_char(std::string& out, char32_t c);
// Appends a signed integer in decimal.
void append_int(std::string& out, std::int64_t value);
// Appends an unsigned integer in decimal.
void append_uint(std::string& out, std::uint64_t value);
// Appends true or false.
inline void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }
// Appends a float32 as its shortest round-trip decimal (100.0, 0.3, 1e-7, 1.5e-7); NaN and
// infinities as null.
void append_f32(std::string& out, float value);

}  // namespace trov_common::json
