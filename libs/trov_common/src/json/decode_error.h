#pragma once

// Failures of the JSON readers. An undecodable IPC frame is dropped without a word, so these
// never reach a log or a peer; they are small plain values so that failing costs nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::json {

enum class ErrorKind : std::uint8_t {
  kInvalidUtf8,         // the payload is not strict UTF-8
  kEof,                 // the text ends inside a value
  kSyntax,              // a character the JSON grammar does not allow here
  kTrailingComma,       // a comma right before "]" or "}"
  kTrailingCharacters,  // text after a complete value, or a tuple that goes on
  kInvalidEscape,       // an unknown escape letter or bad \u digits
  kLoneSurrogate,       // a \u escape of a surrogate that is not a high-low pair
  kControlCharacter,    // a raw byte below 0x20 inside a string
  kDepthLimit,          // the nesting budget is used up
  kInvalidType,         // a well-formed value of the wrong kind
  kInvalidValue,        // a value of the right kind out of range
  kInvalidLength,       // an array of the wrong number of elements
  kDuplicateField,      // a member given twice
  kMissingField,        // a required member not given
  kUnknownVariant,      // a name or index that names no variant
};

struct DecodeError {
  ErrorKind kind = ErrorKind::kSyntax;
  std::size_t offset = 0;     // byte offset in the text; 0 for held values
  const char* expected = "";  // static text naming what was wanted, may be empty
};

template <class T>
using DecodeResult = tl::expected<T, DecodeError>;
using DecodeStatus = tl::expected<void, DecodeError>;

inline tl::unexpected<DecodeError> decode_fail(ErrorKind kind, std::size_t offset,
                                               const char* expected = "") {
  return tl::unexpected<DecodeError>(DecodeError{kind, offset, expected});
}

// Short lower-case name of `kind`, e.g. "trailing comma".
std::string_view error_kind_name(ErrorKind kind) noexcept;
// The error as text, e.g. "invalid type, expected a string at offset 12".
Error to_error(const DecodeError& error);

}  // namespace trov_common::json

// Propagation helpers for functions returning DecodeResult/DecodeStatus.
#define TROV_JSON_CONCAT_INNER(a, b) a##b
#define TROV_JSON_CONCAT(a, b) TROV_JSON_CONCAT_INNER(a, b)

// Returns the error of `expr` (a DecodeStatus or DecodeResult) from the enclosing function.
#define TROV_JSON_TRY(expr)                                                                 \
  do {                                                                                      \
    if (auto trov_json_status_ = (expr); !trov_json_status_) {                              \
      return ::tl::unexpected<::trov_common::json::DecodeError>(trov_json_status_.error()); \
    }                                                                                       \
  } while (false)

// `lhs = *expr`, or returns the error of `expr` from the enclosing function.
#define TROV_JSON_ASSIGN(lhs, expr) \
  TROV_JSON_ASSIGN_IMPL(TROV_JSON_CONCAT(trov_json_result_, __LINE__), lhs, expr)
#define TROV_JSON_ASSIGN_IMPL(tmp, lhs, expr)                                       \
  auto tmp = (expr);                                                                \
  if (!tmp) return ::tl::unexpected<::trov_common::json::DecodeError>(tmp.error()); \
  lhs = std::move(*tmp)
