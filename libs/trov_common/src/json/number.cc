#include "libs/trov_common/src/json/number.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace trov_common::json {

namespace {

constexpr std::uint64_t kNegativeMagnitudeMax = 9223372036854775808ULL;

// from_chars refuses values whose nearest double is 0 or infinite; give them that rounding.
// Such a value is either at least 1e308 or below 1e-323, so the decimal exponent of its
// first significant digit tells which.
double rounded_beyond_range(std::string_view token) noexcept {
  const bool negative = !token.empty() && token.front() == '-';
  std::size_t i = negative ? 1 : 0;
  std::int64_t lead = 0;  // decimal exponent of the first significant digit
  bool seen_digit = false;
  std::int64_t int_digits = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    if (seen_digit || token[i] != '0') {
      if (!seen_digit) seen_digit = true;
      ++int_digits;
    }
  }
  if (seen_digit) {
    lead = int_digits - 1;
  } else if (i < token.size() && token[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    for (; i < token.size() && token[i] == '0'; ++i) ++zeros;
    lead = -zeros - 1;
  }
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
  }
  std::int64_t exponent = 0;
  if (i < token.size()) {
    ++i;
    bool exp_negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) exp_negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  const double magnitude = lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

double parse_double(std::string_view token) noexcept {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) return rounded_beyond_range(token);
  return value;
}

}  // namespace

Number classify_number(std::string_view token) noexcept {
  const bool negative = token.front() == '-';
  std::size_t i = negative ? 1 : 0;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(token[i] - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  const bool integral = i == token.size();
  if (integral && !overflow) {
    if (!negative) return Number::of_unsigned(magnitude);
    if (magnitude == kNegativeMagnitudeMax) {
      return Number::of_negative(std::numeric_limits<std::int64_t>::min());
    }
    if (magnitude != 0 && magnitude < kNegativeMagnitudeMax) {
      return Number::of_negative(-static_cast<std::int64_t>(magnitude));
    }
  }
  return Number::of_float(parse_double(token));
}

double double_from(const Number& n) noexcept {
  switch (n.kind) {
    case NumberKind::kUnsigned:
      return static_cast<double>(n.u);
    case NumberKind::kNegative:
      return static_cast<double>(n.i);
    case NumberKind::kFloat:
      return n.f;
  }
  return n.f;
}

float float32_from(const Number& n) noexcept {
  switch (n.kind) {
    case NumberKind::kUnsigned:
      return static_cast<float>(n.u);
    case NumberKind::kNegative:
      return static_cast<float>(n.i);
    case NumberKind::kFloat:
      break;
  }
  // The largest float plus half its last step: from there rounding overflows (the tie goes to
  // the even side, infinity). Spelled out because the cast would be undefined there.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (n.f >= kOverflow) return std::numeric_limits<float>::infinity();
  if (n.f <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(n.f);
}

}  // namespace trov_common::json
