/*
 * Turns a document built in memory into TOML text. TomlDocument::text writes the top-level
 * entries, then each table under its header, passing both through write_entries, which checks
 * UTF-8 before write_value recurses through the value. Strings take the literal form where their
 * content permits and the escaped form otherwise. Keys are written as added, with no check for
 * duplicates, so callers must keep them distinct within a table.
 */
#include "libs/trov_common/src/config/toml_writer.h"

#include <fmt/core.h>

#include "libs/trov_common/src/base/utf8.h"

namespace trov_common::config {
namespace {

// Takes an unsigned char because a signed char holding a byte of 0x80 or more is negative and
// would count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Basic-string body: every control character escaped, except line feeds in multi-line form.
std::string escape_basic(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        // In the multi-line form a line feed stays raw. Quotes are escaped in both forms, so the
        // text cannot close its own delimiter.
        out += keep_line_feeds ? "\n" : "\\n";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Needs non-empty text, since it calls back(); toml_string handles the empty text first. Literal
// strings have no escapes, so control characters other than tab and line feed, carriage return
// included, rule the form out.
bool fits_literal(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_control(c) && c != '\t' && c != '\n') return false;
  }
  // A trailing quote would run into the closing delimiter.
  return text.find("'''") == std::string_view::npos && text.back() != '\'';
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Recurses into arrays, so one bad string at any depth fails the entry; numbers and booleans pass.
bool all_utf8(const TomlValue& value) {
  if (auto* s = std::get_if<std::string>(&value.value)) return is_valid_utf8(*s);
  if (auto* a = std::get_if<TomlValue::Array>(&value.value)) {
    for (const TomlValue& item : *a) {
      if (!all_utf8(item)) return false;
    }
  }
  return true;
}

void write_value(std::string& out, const TomlValue& value, std::size_t indent) {
  if (auto* s = std::get_if<std::string>(&value.value)) {
    out += toml_string(*s);
  } else if (auto* n = std::get_if<std::int64_t>(&value.value)) {
    out += std::to_string(*n);
  } else if (auto* b = std::get_if<bool>(&value.value)) {
    out += *b ? "true" : "false";
  } else {
    const auto& items = std::get<TomlValue::Array>(value.value);
    // Arrays of none or one stay on one line. Longer ones put each item on its own line, indented
    // four spaces deeper than the array, with a trailing comma, which TOML allows in arrays.
    if (items.size() < 2) {
      out += '[';
      if (!items.empty()) write_value(out, items.front(), indent);
      out += ']';
      return;
    }
    out += "[\n";
    for (const TomlValue& item : items) {
      out.append(indent + 4, ' ');
      write_value(out, item, indent + 4);
      out += ",\n";
    }
    out.append(indent, ' ');
    out += ']';
  }
}

Status write_entries(std::string& out, const TomlTable& table) {
  for (const auto& [key, value] : table.entries()) {
    // Checked before anything of the entry is written, because write_value has no way to report
    // failure. A key that is itself invalid is left out of the message.
    if (!is_valid_utf8(key) || !all_utf8(value)) {
      return fail("value of " + (is_valid_utf8(key) ? key : std::string("a key")) +
                  " is not valid UTF-8");
    }
    out += toml_key(key);
    out += " = ";
    write_value(out, value, 0);
    out += '\n';
  }
  return {};
}

}  // namespace

void TomlTable::add(std::string key, TomlValue value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void TomlDocument::add(std::string key, TomlValue value) {
  top_.add(std::move(key), std::move(value));
}

// The reference points into a vector, so it is valid only until the next add_table call, which may
// move the tables.
TomlTable& TomlDocument::add_table(std::string key) {
  tables_.emplace_back(std::move(key), TomlTable{});
  return tables_.back().second;
}

Result<std::string> TomlDocument::text() const {
  std::string out;
  // Top-level entries must come first: after a header, TOML assigns every following key to that
  // table. On failure the partial text is discarded.
  if (auto s = write_entries(out, top_); !s) return tl::unexpected(s.error());
  for (const auto& [key, table] : tables_) {
    if (!is_valid_utf8(key)) return fail("a table key is not valid UTF-8");
    if (!out.empty()) out += '\n';
    out += '[';
    out += toml_key(key);
    out += "]\n";
    if (auto s = write_entries(out, table); !s) return tl::unexpected(s.error());
  }
  return out;
}

std::string toml_string(std::string_view text) {
  if (text.empty()) return "''";
  const bool line_feed = text.find('\n') != std::string_view::npos;
  if (fits_literal(text)) {
    // TOML drops a line feed right after the opening delimiter. Adding one here keeps a line feed
    // that begins the text itself.
    if (line_feed) return "'''\n" + std::string(text) + "'''";
    if (text.find('\'') != std::string_view::npos) return "'''" + std::string(text) + "'''";
    return "'" + std::string(text) + "'";
  }
  if (line_feed) return "\"\"\"\n" + escape_basic(text, true) + "\"\"\"";
  return "\"" + escape_basic(text, false) + "\"";
}

std::string toml_key(std::string_view key) {
  // An empty key is not bare and comes out as "".
  if (is_bare_key(key)) return std::string(key);
  return "\"" + escape_basic(key, false) + "\"";
}

}  // namespace trov_common::config
