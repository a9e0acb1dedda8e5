/*
 * Turns a decode failure into text for people. The message is built in a fixed order: the name of
 * the kind, then what was wanted if the error carries it, then the byte offset. The names are
 * static text, so asking for one allocates nothing; memory is taken when the pieces are joined.
 */
#include "libs/trov_common/src/json/decode_error.h"

#include <fmt/format.h>

namespace trov_common::json {

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::kInvalidUtf8:
      return "invalid UTF-8";
    case ErrorKind::kEof:
      return "unexpected end of text";
    case ErrorKind::kSyntax:
      return "syntax error";
    case ErrorKind::kTrailingComma:
      return "trailing comma";
    case ErrorKind::kTrailingCharacters:
      return "trailing characters";
    case ErrorKind::kInvalidEscape:
      return "invalid escape";
    case ErrorKind::kLoneSurrogate:
      return "unpaired surrogate";
    case ErrorKind::kControlCharacter:
      return "control character in string";
    case ErrorKind::kDepthLimit:
      return "nesting too deep";
    case ErrorKind::kInvalidType:
      return "invalid type";
    case ErrorKind::kInvalidValue:
      return "invalid value";
    case ErrorKind::kInvalidLength:
      return "invalid length";
    case ErrorKind::kDuplicateField:
      return "duplicate field";
    case ErrorKind::kMissingField:
      return "missing field";
    case ErrorKind::kUnknownVariant:
      return "unknown variant";
  }
  // Reached by a value outside the enumeration; the switch has no default label, so compilers can
  // warn about a kind without a name.
  return "decode error";
}

Error to_error(const DecodeError& error) {
  std::string text(error_kind_name(error.kind));
  // Without an expectation the phrase is left out, as in "trailing comma at offset 7".
  if (error.expected != nullptr && *error.expected != '\0') {
    text += fmt::format(", expected {}", error.expected);
  }
  text += fmt::format(" at offset {}", error.offset);
  return Error(std::move(text));
}

}  // namespace trov_common::json
