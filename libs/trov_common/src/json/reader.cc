/*
 * Reads JSON in one forward pass over text that was checked once for strict UTF-8. A caller peeks
 * at the kind of the next value and calls the matching read, or opens a container and loops over
 * its keys or elements with a Seq until the closing bracket is consumed. The methods share the
 * cursor pos_, and the depth budget, which opening a container lowers and closing it restores. A
 * value can also be skipped, held as a reader of its own, or built into a tree. An error does not
 * move the cursor back.
 */
#include "libs/trov_common/src/json/reader.h"

#include <array>
#include <cstring>
#include <limits>

#include "libs/trov_common/src/base/utf8.h"

namespace trov_common::json {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr unsigned char byte_of(char c) noexcept { return static_cast<unsigned char>(c); }

// Bytes that end a plain run inside a string: the quote, the backslash and control bytes.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> stop{};
  for (std::size_t i = 0; i < 0x20; ++i) stop[i] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

// Bytes that end a number or literal: whitespace and the punctuation after a value.
constexpr std::array<bool, 256> kScalarStop = [] {
  std::array<bool, 256> stop{};
  for (const char c : {' ', '\t', '\n', '\r', ',', ']', '}', ':'}) stop[static_cast<unsigned char>(c)] = true;
  return stop;
}();

// Multiplying by kOnes repeats a byte in all eight places of a word; kHighs selects the top bit of
// each byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Needs eight readable bytes at p. memcpy allows any alignment, and byte order does not matter
// because callers ask whether some byte of the word matches, not which one.
std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Index of the first byte at or after `i` that ends a plain run inside a string. Eight bytes
// at a time: a word is stepped over only when it holds no quote, backslash or control byte.
std::size_t find_string_stop(std::string_view text, std::size_t i) noexcept {
  while (i + 8 <= text.size()) {
    const std::uint64_t w = load8(text.data() + i);
    // XOR turns a matching byte into zero, so finding a quote becomes finding a zero byte.
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // Subtracting borrows into the top bit of a byte that is too small: 0 - 1 gives 0xFF, and 0x1F
    // - 0x20 gives 0xFF, while 'A' gives 0x21. The "& ~" drops bytes whose top bit was set before,
    // such as those of non-ASCII characters. A borrow can mark the byte above a hit as well, but
    // it needs a real hit to start from, so the test of the whole word is exact.
    const std::uint64_t hits =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
    // The byte loop below finds the exact place, and also handles a tail shorter than eight bytes.
    // Without a stop the result is text.size(), which callers detect with at_end().
    if ((hits & kHighs) != 0) break;
    i += 8;
  }
  while (i < text.size() && !kStringStop[byte_of(text[i])]) ++i;
  return i;
}

// Strict UTF-8 check with an ASCII fast path: each run of non-ASCII bytes holds whole
// sequences when the text is valid, so only those runs go to the full check.
bool valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i + 8 <= text.size() && (load8(text.data() + i) & kHighs) == 0) i += 8;
    while (i < text.size() && byte_of(text[i]) < 0x80) ++i;
    const std::size_t start = i;
    while (i < text.size() && byte_of(text[i]) >= 0x80) ++i;
    // An ASCII byte is no part of a longer sequence, so cutting there splits none. In C3 followed
    // by 'a' the run is C3 alone, which is not valid.
    if (i > start && !is_valid_utf8(text.substr(start, i - start))) return false;
  }
  return true;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The kinds of the brackets a skip has open, one bit per level (set for an object). Deep
// values spill into the heap, so depth costs memory, never call stack.
class BracketStack {
 public:
  bool empty() const noexcept { return depth_ == 0; }
  std::size_t depth() const noexcept { return depth_; }
  // Needs an open bracket: at depth 0 the index would wrap around.
  bool top_is_object() const noexcept {
    const std::size_t i = depth_ - 1;
    return ((word(i / 64) >> (i % 64)) & 1U) != 0;
  }
  // The bit is written for both kinds because pop leaves the old one in place: an array opened
  // where an object was closed has to clear it. Level 257 has index 256 and lands in word 4, the
  // first spilled one. Spilled words are kept after a pop and used again.
  void push(bool object) {
    const std::size_t i = depth_++;
    if (i / 64 >= kInlineWords && (i / 64 - kInlineWords) >= spill_.size()) spill_.push_back(0);
    std::uint64_t& w = word(i / 64);
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    w = object ? (w | bit) : (w & ~bit);
  }
  void pop() noexcept { --depth_; }

 private:
  // Four words hold 256 levels before the heap is needed.
  static constexpr std::size_t kInlineWords = 4;
  std::uint64_t& word(std::size_t w) noexcept {
    return w < kInlineWords ? inline_[w] : spill_[w - kInlineWords];
  }
  std::uint64_t word(std::size_t w) const noexcept {
    return w < kInlineWords ? inline_[w] : spill_[w - kInlineWords];
  }

  std::array<std::uint64_t, kInlineWords> inline_{};
  std::vector<std::uint64_t> spill_;
  std::size_t depth_ = 0;
};

}  // namespace

// Later scans rely on this check and treat bytes from 0x80 up as plain string content. The reader
// keeps a view, so the text must outlive it. The error offset is 0 wherever the bad byte is.
DecodeResult<Reader> Reader::open(std::string_view text) {
  if (!valid_utf8(text)) return decode_fail(ErrorKind::kInvalidUtf8, 0, "UTF-8 text");
  return Reader(text);
}

std::size_t Reader::position_of_next() noexcept {
  skip_ws();
  return pos_;
}

// Judges by the first byte alone, so "nul" counts as null here and fails when it is read.
// Whitespace is consumed but the value is not; the read methods rely on pos_ then being at the
// first byte of the value.
ValueKind Reader::peek() noexcept {
  skip_ws();
  if (at_end()) return ValueKind::kEnd;
  switch (text_[pos_]) {
    case 'n':
      return ValueKind::kNull;
    case 't':
    case 'f':
      return ValueKind::kBool;
    case '"':
      return ValueKind::kString;
    case '[':
      return ValueKind::kArray;
    case '{':
      return ValueKind::kObject;
    case '-':
      return ValueKind::kNumber;
    default:
      return is_digit(text_[pos_]) ? ValueKind::kNumber : ValueKind::kInvalid;
  }
}

DecodeStatus Reader::finish() {
  skip_ws();
  if (!at_end()) return decode_fail(ErrorKind::kTrailingCharacters, pos_, "the end of the text");
  return {};
}

// Separates a missing value and a byte that starts no value from a value of another kind: a number
// wanted at "x" is a syntax error, at "true" an invalid type.
DecodeError Reader::type_error(const char* expected) noexcept {
  switch (peek()) {
    case ValueKind::kEnd:
      return DecodeError{ErrorKind::kEof, pos_, expected};
    case ValueKind::kInvalid:
      return DecodeError{ErrorKind::kSyntax, pos_, expected};
    default:
      return DecodeError{ErrorKind::kInvalidType, pos_, expected};
  }
}

DecodeStatus Reader::open_container(char open, const char* expected) {
  skip_ws();
  if (at_end() || text_[pos_] != open) return tl::unexpected(type_error(expected));
  // One unit must remain after the open: with 2 left a container opens, with 1 left it is refused
  // and its bracket stays unread.
  if (budget_ <= 1) return decode_fail(ErrorKind::kDepthLimit, pos_, expected);
  --budget_;
  ++pos_;
  return {};
}

DecodeStatus Reader::begin_object() { return open_container('{', "an object"); }

DecodeStatus Reader::begin_array() { return open_container('[', "an array"); }

// On true the cursor is past the colon, and the caller must consume exactly one value before the
// next call. The key may view scratch_, so it has to be used or copied before another string is
// read. Repeated keys are not noticed here.
DecodeResult<bool> Reader::next_key(Seq& seq, std::string_view& key) {
  skip_ws();
  if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "',' or '}'");
  if (text_[pos_] == '}') {
    ++pos_;
    // Gives back the unit taken by begin_object, so siblings do not add up; only nesting counts.
    ++budget_;
    return false;
  }
  // The first key takes no comma. In {"a":1,} the brace after the comma is caught here, while in
  // {,"a":1} the comma fails the quote test below.
  if (!seq.first_) {
    if (text_[pos_] != ',') return decode_fail(ErrorKind::kSyntax, pos_, "',' or '}'");
    ++pos_;
    skip_ws();
    if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "a key");
    if (text_[pos_] == '}') return decode_fail(ErrorKind::kTrailingComma, pos_);
  }
  seq.first_ = false;
  if (text_[pos_] != '"') return decode_fail(ErrorKind::kSyntax, pos_, "a key");
  TROV_JSON_ASSIGN(key, scan_string(true));
  skip_ws();
  if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "':'");
  if (text_[pos_] != ':') return decode_fail(ErrorKind::kSyntax, pos_, "':'");
  ++pos_;
  return true;
}

// On true the cursor is at the element, which may still turn out to be no value; the read that
// follows decides. In [1 2] the call after the 1 fails for want of a comma.
DecodeResult<bool> Reader::next_element(Seq& seq) {
  skip_ws();
  if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "',' or ']'");
  if (text_[pos_] == ']') {
    ++pos_;
    ++budget_;
    return false;
  }
  if (!seq.first_) {
    if (text_[pos_] != ',') return decode_fail(ErrorKind::kSyntax, pos_, "',' or ']'");
    ++pos_;
    skip_ws();
    if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "a value");
    if (text_[pos_] == ']') return decode_fail(ErrorKind::kTrailingComma, pos_);
  }
  seq.first_ = false;
  return true;
}

// Closes an array of known length after its last wanted element, in place of a next_element call.
// With two elements wanted, [1,2,3] gives trailing characters and [1,2,] a trailing comma.
DecodeStatus Reader::end_array() {
  skip_ws();
  if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "']'");
  if (text_[pos_] == ']') {
    ++pos_;
    ++budget_;
    return {};
  }
  if (text_[pos_] == ',') {
    // Both errors below point at the comma, so its offset is kept before looking past it.
    const std::size_t comma = pos_++;
    skip_ws();
    if (!at_end() && text_[pos_] == ']') return decode_fail(ErrorKind::kTrailingComma, comma);
    return decode_fail(ErrorKind::kTrailingCharacters, comma, "']'");
  }
  return decode_fail(ErrorKind::kTrailingCharacters, pos_, "']'");
}

// Too few bytes left counts as the end of the text even if they already differ: "nux" at the end
// gives kEof, "nulx" gives kSyntax. The byte after the literal is not looked at, so "nullx" passes
// here and its x is left to the next step.
DecodeStatus Reader::expect_literal(std::string_view literal) {
  if (text_.substr(pos_, literal.size()) != literal) {
    return decode_fail(text_.size() - pos_ < literal.size() ? ErrorKind::kEof : ErrorKind::kSyntax,
                       pos_, "a literal");
  }
  pos_ += literal.size();
  return {};
}

DecodeStatus Reader::read_null() {
  if (peek() != ValueKind::kNull) return tl::unexpected(type_error("null"));
  return expect_literal("null");
}

DecodeResult<bool> Reader::read_bool() {
  if (peek() != ValueKind::kBool) return tl::unexpected(type_error("a boolean"));
  const bool value = text_[pos_] == 't';
  TROV_JSON_TRY(expect_literal(value ? "true" : "false"));
  return value;
}

// Expects the cursor at a minus or digit and a new scan. It checks the grammar and gathers the
// integer part; a fraction or exponent is checked but not evaluated.
DecodeStatus Reader::scan_number(NumberScan* scan) {
  scan->negative = text_[pos_] == '-';
  if (scan->negative) ++pos_;
  if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "a digit");
  // A leading zero stands alone: in 01 the scan ends after the 0, and the 1 is left for the caller
  // to reject.
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (is_digit(text_[pos_])) {
    // Integers are the common case: gather the magnitude during the scan.
    while (!at_end() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tested before multiplying, so the product cannot wrap. At 1844674407370955161 a digit 5
      // still fits, giving the 64-bit maximum, while a 6 sets overflow. Later digits are still
      // consumed, but the magnitude is then no longer the number's value.
      if (scan->magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        scan->overflow = true;
      } else {
        scan->magnitude = scan->magnitude * 10 + digit;
      }
      ++pos_;
    }
  } else {
    return decode_fail(ErrorKind::kSyntax, pos_, "a digit");
  }
  if (!at_end() && text_[pos_] == '.') {
    scan->integral = false;
    ++pos_;
    if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "a digit");
    if (!is_digit(text_[pos_])) return decode_fail(ErrorKind::kSyntax, pos_, "a digit");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    scan->integral = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "a digit");
    if (!is_digit(text_[pos_])) return decode_fail(ErrorKind::kSyntax, pos_, "a digit");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  return {};
}

DecodeResult<Number> Reader::read_number() {
  if (peek() != ValueKind::kNumber) return tl::unexpected(type_error("a number"));
  const std::size_t start = pos_;
  NumberScan scan;
  TROV_JSON_TRY(scan_number(&scan));
  constexpr std::uint64_t kNegativeMagnitudeMax = std::uint64_t{1} << 63;
  // Integers are finished without reading the token a second time. -0 passes both negative tests
  // by and goes to classify_number, where it becomes a float and keeps its sign.
  if (scan.integral && !scan.overflow) {
    if (!scan.negative) return Number::of_unsigned(scan.magnitude);
    // 2^63 does not fit a signed 64-bit integer, so the lowest value cannot be made by casting and
    // negating.
    if (scan.magnitude == kNegativeMagnitudeMax) {
      return Number::of_negative(std::numeric_limits<std::int64_t>::min());
    }
    if (scan.magnitude != 0 && scan.magnitude < kNegativeMagnitudeMax) {
      return Number::of_negative(-static_cast<std::int64_t>(scan.magnitude));
    }
  }
  return classify_number(text_.substr(start, pos_ - start));  // floats, -0 and huge integers
}

DecodeResult<float> Reader::read_float32() {
  TROV_JSON_ASSIGN(const Number n, read_number());
  return float32_from(n);
}

// Starts at the backslash and ends right after the escape. A null out means check without storing,
// with the same errors.
DecodeStatus Reader::scan_escape(std::string* out) {
  const std::size_t at = pos_++;  // the backslash
  if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "an escape");
  char simple = 0;
  switch (text_[pos_++]) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return decode_fail(ErrorKind::kInvalidEscape, at, "an escape");
  }
  if (simple != 0) {
    if (out != nullptr) out->push_back(simple);
    return {};
  }
  auto hex4 = [this, at]() -> DecodeResult<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "four hex digits");
      const int d = hex_value(text_[pos_++]);
      if (d < 0) return decode_fail(ErrorKind::kInvalidEscape, at, "four hex digits");
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
  };
  TROV_JSON_ASSIGN(std::uint32_t cp, hex4());
  // A low half may not come first. Together with the checks below this keeps surrogates from
  // reaching append_utf8.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return decode_fail(ErrorKind::kLoneSurrogate, at);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      return decode_fail(ErrorKind::kLoneSurrogate, at);
    }
    pos_ += 2;
    TROV_JSON_ASSIGN(const std::uint32_t low, hex4());
    if (low < 0xDC00 || low > 0xDFFF) return decode_fail(ErrorKind::kLoneSurrogate, at);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) trov_common::append_utf8(*out, cp);
  return {};
}

// Expects the cursor at the opening quote. A string without escapes is returned as a view of the
// text with no copy; the first escape switches to scratch_, whose content lasts until the next
// built string with an escape. With build false the string is only checked, and the result has no
// use beyond its error.
DecodeResult<std::string_view> Reader::scan_string(bool build) {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  pos_ = find_string_stop(text_, pos_);
  if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "'\"'");
  if (text_[pos_] == '"') {
    ++pos_;
    return text_.substr(start, pos_ - 1 - start);
  }
  if (text_[pos_] != '\\') return decode_fail(ErrorKind::kControlCharacter, pos_);
  // assign drops what an earlier string left behind; for ab\ncd it starts the buffer with "ab".
  if (build) scratch_.assign(text_.data() + start, pos_ - start);
  std::string* out = build ? &scratch_ : nullptr;
  // Each turn starts at a backslash: one escape, then the plain run after it, which may be empty
  // when escapes follow each other.
  for (;;) {
    TROV_JSON_TRY(scan_escape(out));
    const std::size_t run = pos_;
    pos_ = find_string_stop(text_, pos_);
    if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "'\"'");
    if (out != nullptr) out->append(text_.data() + run, pos_ - run);
    if (text_[pos_] == '"') {
      ++pos_;
      return build ? std::string_view(scratch_) : std::string_view();
    }
    if (text_[pos_] != '\\') return decode_fail(ErrorKind::kControlCharacter, pos_);
  }
}

DecodeResult<std::string_view> Reader::read_string_view() {
  if (peek() != ValueKind::kString) return tl::unexpected(type_error("a string"));
  return scan_string(true);
}

// The copy lets the result outlive later reads, unlike the view it is made from.
DecodeResult<std::string> Reader::read_string() {
  TROV_JSON_ASSIGN(const std::string_view s, read_string_view());
  return std::string(s);
}

DecodeResult<std::vector<std::uint8_t>> Reader::read_bytes() {
  // begin_array would refuse other kinds too; testing first makes the error name a byte array.
  if (peek() != ValueKind::kArray) return tl::unexpected(type_error("a byte array"));
  TROV_JSON_TRY(begin_array());
  std::vector<std::uint8_t> bytes;
  Seq seq;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, next_element(seq));
    if (!more) return bytes;
    TROV_JSON_ASSIGN(const std::uint8_t b, read_integer<std::uint8_t>());
    bytes.push_back(b);
  }
}

DecodeResult<std::vector<std::uint8_t>> Reader::read_byte_string() {
  if (peek() == ValueKind::kString) {
    TROV_JSON_ASSIGN(const std::string_view s, read_string_view());
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
  return read_bytes();
}

// Serves skip_checked, which handles commas and braces itself. The key is checked but not built.
DecodeStatus Reader::skip_key() {
  skip_ws();
  if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "a key");
  if (text_[pos_] != '"') return decode_fail(ErrorKind::kSyntax, pos_, "a key");
  TROV_JSON_TRY(scan_string(false));
  skip_ws();
  if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "':'");
  if (text_[pos_] != ':') return decode_fail(ErrorKind::kSyntax, pos_, "':'");
  ++pos_;
  return {};
}

// The text of a held reader already passed skip_checked in hold_value, so the quick skip is enough
// there. Other text gets the full check without a depth limit: nesting inside a skipped value does
// not count against the budget.
DecodeStatus Reader::skip_value() {
  if (held_) {
    skip_checked_text();
    return {};
  }
  return skip_checked(std::numeric_limits<std::size_t>::max());
}

void Reader::skip_checked_text() noexcept {
  // Only strings and brackets matter in text known to be well formed.
  auto skip_string = [this] {
    ++pos_;
    for (;;) {
      pos_ = find_string_stop(text_, pos_);
      if (at_end()) return;
      if (text_[pos_] == '"') {
        ++pos_;
        return;
      }
      pos_ += 2;  // an escape; a control byte cannot occur here
    }
  };
  skip_ws();
  if (at_end()) return;
  const char first = text_[pos_];
  if (first == '"') {
    skip_string();
    return;
  }
  // A number or literal has no closing mark, so it runs to the next whitespace, punctuation or the
  // end.
  if (first != '[' && first != '{') {
    while (!at_end() && !kScalarStop[byte_of(text_[pos_])]) ++pos_;
    return;
  }
  // One counter serves both bracket kinds because they are known to match: [{}] goes 1, 2, 1, 0.
  // Strings are passed whole, since brackets inside them must not count.
  std::size_t depth = 0;
  while (!at_end()) {
    const char c = text_[pos_];
    if (c == '"') {
      skip_string();
      continue;
    }
    ++pos_;
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return;
    }
  }
}

// Checks one value against the full grammar with a loop and a bracket stack. In the switch,
// continue means a nested value is due and break means a value has just been completed. max_depth
// is the number of containers that may be open at once; one more is refused even if it is empty.
DecodeStatus Reader::skip_checked(std::size_t max_depth) {
  BracketStack open;
  for (;;) {
    // At the start of a value.
    skip_ws();
    if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "a value");
    const char first = text_[pos_];
    if ((first == '{' || first == '[') && open.depth() >= max_depth) {
      return decode_fail(ErrorKind::kDepthLimit, pos_, "a value");
    }
    switch (first) {
      case '{':
        ++pos_;
        skip_ws();
        // An empty object is complete at once and is not pushed; otherwise its brace would be
        // taken for a missing key.
        if (!at_end() && text_[pos_] == '}') {
          ++pos_;
          break;
        }
        open.push(true);
        TROV_JSON_TRY(skip_key());
        continue;
      case '[':
        ++pos_;
        skip_ws();
        if (!at_end() && text_[pos_] == ']') {
          ++pos_;
          break;
        }
        open.push(false);
        continue;
      case '"':
        TROV_JSON_TRY(scan_string(false));
        break;
      case 't':
        TROV_JSON_TRY(expect_literal("true"));
        break;
      case 'f':
        TROV_JSON_TRY(expect_literal("false"));
        break;
      case 'n':
        TROV_JSON_TRY(expect_literal("null"));
        break;
      default:
        if (text_[pos_] != '-' && !is_digit(text_[pos_])) {
          return decode_fail(ErrorKind::kSyntax, pos_, "a value");
        }
        NumberScan scan;
        TROV_JSON_TRY(scan_number(&scan));
        break;
    }
    // After a complete value: close brackets until one more value is due.
    bool value_due = false;
    // In [1,[2]] the 2 is followed by two closings in a row, which empty the stack and end the
    // skip. A scalar at the top finds the stack empty and ends at once.
    while (!value_due) {
      if (open.empty()) return {};
      skip_ws();
      if (at_end()) return decode_fail(ErrorKind::kEof, pos_, "',' or a closing bracket");
      const char c = text_[pos_];
      const bool object = open.top_is_object();
      if (c == (object ? '}' : ']')) {
        ++pos_;
        open.pop();
        continue;
      }
      if (c != ',') return decode_fail(ErrorKind::kSyntax, pos_, "',' or a closing bracket");
      ++pos_;
      skip_ws();
      if (!at_end() && text_[pos_] == (object ? '}' : ']')) {
        return decode_fail(ErrorKind::kTrailingComma, pos_);
      }
      // In an object the key has to be passed here, because the outer loop starts at a value.
      if (object) TROV_JSON_TRY(skip_key());
      value_due = true;
    }
  }
}

// The null case leaves out untouched, so callers must pass a newly made value.
DecodeStatus Reader::parse_buffered(BufferedValue& out) {
  // Values are built in place, in their parent's storage, so nothing is moved per token.
  // Recursion is bounded by the budget: at most 127 frames.
  switch (peek()) {
    case ValueKind::kNull:
      return read_null();
    case ValueKind::kBool: {
      TROV_JSON_ASSIGN(const bool b, read_bool());
      out.storage_.emplace<bool>(b);
      return {};
    }
    case ValueKind::kNumber: {
      TROV_JSON_ASSIGN(const Number n, read_number());
      out = BufferedValue::of_number(n);
      return {};
    }
    case ValueKind::kString: {
      TROV_JSON_ASSIGN(const std::string_view s, read_string_view());
      out.storage_.emplace<std::string>(s);
      return {};
    }
    case ValueKind::kArray: {
      TROV_JSON_TRY(begin_array());
      auto& items = out.storage_.emplace<BufferedValue::Array>();
      Seq seq;
      for (;;) {
        TROV_JSON_ASSIGN(const bool more, next_element(seq));
        if (!more) return {};
        // The nested call fills the new element before another is added, so growth of the array
        // cannot move it while it is being written.
        TROV_JSON_TRY(parse_buffered(items.emplace_back()));
      }
    }
    case ValueKind::kObject: {
      TROV_JSON_TRY(begin_object());
      auto& members = out.storage_.emplace<BufferedValue::Object>();
      Seq seq;
      std::string_view key;
      for (;;) {
        TROV_JSON_ASSIGN(const bool more, next_key(seq, key));
        if (!more) return {};
        // The key is copied before the value is parsed, since a string in the value may overwrite
        // the scratch_ it views. A repeated key becomes a second member.
        BufferedMember& member = members.emplace_back(BufferedMember{std::string(key), {}});
        TROV_JSON_TRY(parse_buffered(member.value));
      }
    }
    case ValueKind::kEnd:
      return decode_fail(ErrorKind::kEof, pos_, "a value");
    case ValueKind::kInvalid:
      break;
  }
  return decode_fail(ErrorKind::kSyntax, pos_, "a value");
}

// Moves this reader past the next value and returns another over that value's text, without
// copying it. Offsets in the errors of the held reader therefore count from the start of the
// value.
DecodeResult<Reader> Reader::hold_value() {
  skip_ws();
  const std::size_t start = pos_;
  // read_buffered fails where an open would leave the budget at zero.
  TROV_JSON_TRY(skip_checked(budget_ > 1 ? static_cast<std::size_t>(budget_ - 1) : 0));
  Reader held(text_.substr(start, pos_ - start));
  // The held reader goes on with the same budget, as if the value were read in place. Its held_
  // mark is justified by the check just passed.
  held.budget_ = budget_;
  held.held_ = true;
  return held;
}

// On failure the partly built tree is discarded and the error alone is returned.
DecodeResult<BufferedValue> Reader::read_buffered() {
  BufferedValue value;
  TROV_JSON_TRY(parse_buffered(value));
  return value;
}

}  // namespace trov_common::json
