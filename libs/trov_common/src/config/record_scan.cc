#include "libs/trov_common/src/config/record_scan.h"

#include <vector>

namespace trov_common::config {
namespace {

constexpr std::string_view kTooLarge = "the file is larger than 33554432 bytes (32 MiB)";
constexpr std::string_view kTooDeep = "a key or table header has more than 64 segments";
constexpr std::string_view kTooMany =
    "dotted keys and table headers hold more than 4096 segments in all";

// Any byte a bare key segment could hold, generously: whatever ends none. Text the parser
// refuses may be read differently here, which is harmless, as it never loads.
bool ends_bare_segment(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '.':
    case '=':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case '#':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

bool ends_scalar(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ']':
    case '}':
    case '#':
      return true;
    default:
      return false;
  }
}

// One pass over the text with an explicit stack of open arrays and inline tables, so that
// nesting costs no call depth here either.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::optional<std::string_view> run() {
    enum class Mode { kLine, kValue, kAfterValue, kInlineKey } mode = Mode::kLine;
    std::vector<char> open;  // '[' for an array, '{' for an inline table
    for (;;) {
      switch (mode) {
        case Mode::kLine: {
          skip_blanks();
          if (at_end()) return std::nullopt;
          const char c = t_[i_];
          if (c == '\n' || c == '\r') {
            ++i_;
          } else if (c == '#') {
            skip_line();
          } else if (c == '[') {
            ++i_;
            if (!at_end() && t_[i_] == '[') ++i_;
            if (auto refusal = add(scan_key(), /*header=*/true)) return refusal;
            skip_line();  // a header line holds nothing more than "]" and a comment
          } else {
            if (auto refusal = add(scan_key(), /*header=*/false)) return refusal;
            skip_blanks();
            if (!at_end() && t_[i_] == '=') {
              ++i_;
              mode = Mode::kValue;
            } else {
              skip_line();  // not a key-value line: the parser stops here
            }
          }
          break;
        }
        case Mode::kValue: {
          if (open.empty()) {
            skip_blanks();
          } else {
            skip_space();
          }
          if (at_end()) return std::nullopt;
          const char c = t_[i_];
          if (c == '"' || c == '\'') {
            skip_string();
            mode = Mode::kAfterValue;
          } else if (c == '[') {
            ++i_;
            open.push_back('[');
          } else if (c == '{') {
            ++i_;
            open.push_back('{');
            mode = Mode::kInlineKey;
          } else if (c == ']' && !open.empty() && open.back() == '[') {
            ++i_;  // an empty array, or one with a trailing comma
            open.pop_back();
            mode = Mode::kAfterValue;
          } else {
            const std::size_t start = i_;
            while (!at_end() && !ends_scalar(t_[i_])) ++i_;
            if (i_ == start) ++i_;
            mode = Mode::kAfterValue;
          }
          break;
        }
        case Mode::kAfterValue: {
          if (open.empty()) {
            skip_line();
            mode = Mode::kLine;
            break;
          }
          skip_space();
          if (at_end()) return std::nullopt;
          const char c = t_[i_];
          const char top = open.back();
          if (c == ',') {
            ++i_;
            mode = top == '{' ? Mode::kInlineKey : Mode::kValue;
          } else if ((c == ']' && top == '[') || (c == '}' && top == '{')) {
            ++i_;
            open.pop_back();
          } else {
            mode = Mode::kValue;  // the rest of a date-time after its blank, or bad text
          }
          break;
        }
        case Mode::kInlineKey: {
          skip_space();
          if (at_end()) return std::nullopt;
          if (t_[i_] == '}') {
            ++i_;
            open.pop_back();
            mode = Mode::kAfterValue;
            break;
          }
          const std::size_t start = i_;
          if (auto refusal = add(scan_key(), /*header=*/false)) return refusal;
          skip_blanks();
          if (!at_end() && t_[i_] == '=') {
            ++i_;
          } else if (i_ == start) {
            ++i_;
          }
          mode = Mode::kValue;
          break;
        }
      }
    }
  }

 private:
  bool at_end() const { return i_ >= t_.size(); }
  void skip_blanks() {
    while (!at_end() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  // Up to the line feed, which stays for the caller.
  void skip_line() {
    while (!at_end() && t_[i_] != '\n') ++i_;
  }
  // Blanks, line breaks and comments, as arrays allow between their values.
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (at_end()) return;
      if (t_[i_] == '\n' || t_[i_] == '\r') {
        ++i_;
      } else if (t_[i_] == '#') {
        skip_line();
      } else {
        return;
      }
    }
  }

  // A basic or literal string, single- or multi-line, from its opening quote.
  void skip_string() {
    const char quote = t_[i_];
    const bool escapes = quote == '"';
    const std::string_view triple = escapes ? std::string_view("\"\"\"") : "'''";
    if (t_.substr(i_, 3) == triple) {
      i_ += 3;
      while (!at_end()) {
        if (escapes && t_[i_] == '\\') {
          i_ += 2;
        } else if (t_.substr(i_, 3) == triple) {
          // Up to two more quotes belong to the content; take the whole run.
          while (!at_end() && t_[i_] == quote) ++i_;
          return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (!at_end()) {
      const char c = t_[i_];
      if (c == '\n') return;  // unterminated: the parser stops here
      if (escapes && c == '\\') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == quote) return;
    }
  }

  // A key at the reader: bare or quoted segments joined by dots; gives the segment count.
  std::size_t scan_key() {
    std::size_t segments = 0;
    for (;;) {
      skip_blanks();
      if (at_end()) break;
      if (t_[i_] == '"' || t_[i_] == '\'') {
        skip_string();
      } else {
        const std::size_t start = i_;
        while (!at_end() && !ends_bare_segment(t_[i_])) ++i_;
        if (i_ == start) break;
      }
      ++segments;
      skip_blanks();
      if (at_end() || t_[i_] != '.') break;
      ++i_;
    }
    return segments;
  }

  std::optional<std::string_view> add(std::size_t segments, bool header) {
    if (segments > kMaxKeySegments) return kTooDeep;
    if (header || segments > 1) {
      total_ += segments;
      if (total_ > kMaxDottedSegments) return kTooMany;
    }
    return std::nullopt;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::size_t total_ = 0;
};

}  // namespace

std::optional<std::string_view> record_text_refusal(std::string_view text) {
  if (text.size() > kMaxRecordFileBytes) return kTooLarge;
  return Scanner(text).run();
}

}  // namespace trov_common::config
