#pragma once

// A strict JSON reader (RFC 8259 only: no byte-order mark, no comments) over the text of one
// IPC frame. It reads in place: no token is allocated unless a string holds escapes or a
// value is held as a BufferedValue.
//
// Nesting budget: the reader starts with 128. Opening an array or object that is decoded or
// held (begin_object, begin_array, read_buffered) takes one and closing it gives it back; an
// open that would leave zero fails, so at most 127 levels are open at once. skip_value checks
// a value without any limit and without touching the budget, and without recursion.
//
// A Reader is a plain value used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/json/buffered_value.h"
#include "libs/trov_common/src/json/decode_error.h"
#include "libs/trov_common/src/json/number.h"

namespace trov_common::json {

// What the next value starts as, judged by its first character only.
enum class ValueKind : std::uint8_t {
  kEnd,      // no more text
  kNull,     // 'n'
  kBool,     // 't' or 'f'
  kNumber,   // '-' or a digit
  kString,   // '"'
  kArray,    // '['
  kObject,   // '{'
  kInvalid,  // a character that starts no JSON value
};

// The comma state of one open array or object; one per container, fresh after its opening.
class Seq {
 private:
  friend class Reader;
  bool first_ = true;
};

class Reader {
 public:
  static constexpr int kNestingBudget = 128;

  // A reader at the start of `text`, which must be strict UTF-8 as a whole. The text is not
  // copied and must outlive the reader.
  static DecodeResult<Reader> open(std::string_view text);

  // Byte offset of the next character to read.
  std::size_t position() const noexcept { return pos_; }
  // What is left of the nesting budget.
  int budget() const noexcept { return budget_; }

  // Skips whitespace and tells what the next value starts as.
  ValueKind peek() noexcept;
  // Succeeds when only whitespace remains.
  DecodeStatus finish();
  // The error for a value of the wrong kind at the reader (kInvalidType naming `expected`),
  // or the syntax / end-of-text error when no value starts there.
  DecodeError type_error(const char* expected) noexcept;

  // Consumes "{" and takes one from the budget.
  DecodeStatus begin_object();
  // Consumes "[" and takes one from the budget.
  DecodeStatus begin_array();
  // Next member of an open object: sets `key` (unescaped; valid until the next string read)
  // and stands at its value; false once the "}" is consumed, which gives the budget back.
  DecodeResult<bool> next_key(Seq& seq, std::string_view& key);
  // Next element of an open array: true standing at it; false once the "]" is consumed,
  // which gives the budget back.
  DecodeResult<bool> next_element(Seq& seq);
  // Consumes the "]" of a tuple after its last element; a comma before "]" is a trailing
  // comma, anything else trailing characters.
  DecodeStatus end_array();

  // The literal null.
  DecodeStatus read_null();
  // The literal true or false.
  DecodeResult<bool> read_bool();
  // Any number, classified.
  DecodeResult<Number> read_number();
  // An integer place of type T: no fraction, no exponent, within T's range.
  template <IntegerPlace T>
  DecodeResult<T> read_integer() {
    const std::size_t at = position_of_next();
    TROV_JSON_ASSIGN(const Number n, read_number());
    return integer_from<T>(n, at);
  }
  // A float32 place: any number, rounded to the nearest float.
  DecodeResult<float> read_float32();
  // A string, unescaped; the view is valid until the next string or key is read.
  DecodeResult<std::string_view> read_string_view();
  // A string, unescaped, as an owned copy.
  DecodeResult<std::string> read_string();
  // A byte list: an array of integers 0 to 255.
  DecodeResult<std::vector<std::uint8_t>> read_bytes();
  // A byte string: a byte list, or a string standing for its UTF-8 bytes.
  DecodeResult<std::vector<std::uint8_t>> read_byte_string();

  // Reads past one value, checking it fully; no depth limit, budget untouched. In held mode
  // the text was checked whole already, so only its strings and brackets are followed.
  DecodeStatus skip_value();
  // Parses one value into its held form; every array and object counts against the budget.
  DecodeResult<BufferedValue> read_buffered();
  // Reads past one value, accepting exactly what read_buffered accepts but building nothing,
  // and returns a reader in held mode over just that value's text, with this reader's budget.
  // A content that comes before its tag is kept this way until the tag is known, so holding
  // it costs no memory beyond the frame's own text.
  DecodeResult<Reader> hold_value();
  // True for a reader made by hold_value: its content readers accept the held forms too.
  bool held() const noexcept { return held_; }

 private:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_ws() noexcept {
    // Compact text has no blanks between tokens; test for that first.
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ') {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  std::size_t position_of_next() noexcept;
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  DecodeStatus open_container(char open, const char* expected);
  DecodeStatus expect_literal(std::string_view literal);
  struct NumberScan {
    bool negative = false;
    bool integral = true;
    bool overflow = false;
    std::uint64_t magnitude = 0;
  };
  DecodeStatus scan_number(NumberScan* scan);
  // Reads a string at pos_ (the opening quote); builds the text only when `out` is set.
  DecodeResult<std::string_view> scan_string(bool build);
  DecodeStatus scan_escape(std::string* out);
  DecodeStatus skip_key();
  // skip_value with at most `max_depth` arrays and objects open at once, empty ones included.
  DecodeStatus skip_checked(std::size_t max_depth);
  // Past one value of text already checked: strings and brackets only.
  void skip_checked_text() noexcept;
  DecodeStatus parse_buffered(BufferedValue& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
  bool held_ = false;
  std::string scratch_;  // unescaped text of the last string that held escapes
};

}  // namespace trov_common::json
