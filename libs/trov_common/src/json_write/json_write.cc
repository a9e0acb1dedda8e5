/*
 * Turns strings, characters and numbers into JSON text at the end of the caller's buffer. Strings
 * are copied in runs of plain bytes, and escapes or replacement characters are written only where
 * a run stops. Floats take their digits and exponent from std::to_chars and are then laid out here
 * in plain or exponent form.
 */
#include "libs/trov_common/src/json_write/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "libs/trov_common/src/base/utf8.h"

namespace trov_common::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void append_escaped_control(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default:
      break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

template <class T>
void append_number(std::string& out, T value) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not looked at.
  std::array<char, 24> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), r.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && is_plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escaped_control(out, c);
      ++i;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(text, i);
    if (sequence.valid) {
      out.append(text.data() + i, sequence.size);
    } else {
      out.append(kReplacement);
    }
    // The size must be at least 1 for an ill-formed sequence too, or the loop would stop
    // advancing.
    i += sequence.size;
  }
  out.push_back('"');
}

void append_char(std::string& out, char32_t c) {
  out.push_back('"');
  // The range test comes before the cast: U+0122 would narrow to 0x22 and be taken for a quote.
  if (c < 0x80 && !is_plain(static_cast<unsigned char>(c))) {
    append_escaped_control(out, static_cast<unsigned char>(c));
  } else {
    append_utf8(out, c);
  }
  out.push_back('"');
}

void append_int(std::string& out, std::int64_t value) { append_number(out, value); }

void append_uint(std::string& out, std::uint64_t value) { append_number(out, value); }

void append_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0.0f) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // The library's scientific form without a precision is the shortest round-trip one,
  // closest to the exact value on ties; only the layout is ours.
  std::array<char, 32> sci;
  const auto r =
      std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific);
  const char* p = sci.data();
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  std::array<char, 12> digits;  // a float32 needs at most 9
  int n = 0;
  while (*p != 'e') {
    if (*p != '.') digits[static_cast<std::size_t>(n++)] = *p;
    ++p;
  }
  ++p;  // 'e'
  int sci_exp = 0;
  const bool neg_exp = *p == '-';
  // from_chars accepts a minus but no plus, so the sign is stepped over here and applied
  // afterwards.
  ++p;  // sign, always present
  std::from_chars(p, r.ptr, sci_exp);
  if (neg_exp) sci_exp = -sci_exp;

  // 12.5 arrives as 1.25e+01: digits 125, n = 3, k = 1 - 2 = -1, point = 2, so the decimal point
  // goes after two digits.
  const int k = sci_exp - (n - 1);  // value = digits * 10^k
  const int point = n + k;          // digits before the decimal point
  const std::string_view d(digits.data(), static_cast<std::size_t>(n));
  if (k >= 0 && point <= 13) {
    out.append(d);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (point > 0 && point <= 13) {
    out.append(d.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(point)));
  } else if (point > -6 && point <= 0) {
    // 0.000001 has point -5 and gets five zeros before its digit; 1.5e-7 has point -6 and falls to
    // the exponent form.
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(d);
  } else {
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    append_int(out, point - 1);
  }
}

}  // namespace trov_common::json
