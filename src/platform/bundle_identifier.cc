/*
 * Finds the Info.plist of the bundle around an executable and pulls the bundle identifier out of
 * its text. Both public functions work on strings alone and touch no file, so the caller reads the
 * plist between the two calls. The XML is searched for fixed tag text, not parsed, and the value
 * found goes through decode_entities, which hands numeric references to parse_char_ref. Malformed
 * input gives nullopt at each stage, never a partial result.
 */
#include "src/platform/bundle_identifier.h"

#include <cstdint>
#include <vector>

#include "libs/trov_common/src/base/utf8.h"

namespace corvend_remote::platform {
namespace {

constexpr std::string_view kIdentifierKey = "<key>CFBundleIdentifier</key>";

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Eight digits at most keep the sum within 32 bits: FFFFFFFF in base 16 still fits, so the range
// check below sees the true value.
std::optional<char32_t> parse_char_ref(std::string_view digits, unsigned base) {
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + d;
  }
  // XML allows no NUL and no surrogates in character references.
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return value;
}

// No entity is shorter than the UTF-8 it stands for, so the reserved size is enough.
std::optional<std::string> decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    std::size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.starts_with("#x")) {
      auto cp = parse_char_ref(entity.substr(2), 16);
      if (!cp) return std::nullopt;
      trov_common::append_utf8(out, *cp);
    } else if (entity.starts_with('#')) {
      auto cp = parse_char_ref(entity.substr(1), 10);
      if (!cp) return std::nullopt;
      trov_common::append_utf8(out, *cp);
    } else {
      return std::nullopt;
    }
    // Continues after the semicolon: in "a&amp;b" i goes from 1 to 5, and the loop's step brings
    // it to the "b".
    i = semi;
  }
  return out;
}

}  // namespace

// The search runs from the right, so the innermost bundle wins. For "/A/X.app/Contents/MacOS/X" it
// tests "MacOS", then "Contents" with "X.app" before it, and returns
// "/A/X.app/Contents/Info.plist". The size test refuses a folder named just ".app".
std::optional<std::string> enclosing_bundle_info_plist(std::string_view executable_path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= executable_path.size()) {
    std::size_t end = executable_path.find('/', pos);
    if (end == std::string_view::npos) end = executable_path.size();
    parts.push_back(executable_path.substr(pos, end - pos));
    pos = end + 1;
  }
  // The last component is the executable itself, so "Contents" must come before it.
  for (std::size_t i = parts.size() - 1; i-- > 1;) {
    std::string_view bundle = parts[i - 1];
    if (parts[i] == "Contents" && bundle.size() > 4 && bundle.ends_with(".app")) {
      std::string path;
      for (std::size_t k = 0; k <= i; ++k) {
        if (k > 0) path += '/';
        path += parts[k];
      }
      return path + "/Info.plist";
    }
  }
  return std::nullopt;
}

std::optional<std::string> bundle_identifier_from_info_plist(std::string_view xml) {
  std::size_t at = xml.find(kIdentifierKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = xml.substr(at + kIdentifierKey.size());
  while (!rest.empty() && is_xml_space(rest.front())) rest.remove_prefix(1);
  // An empty element is a present, empty identifier, not a missing one.
  if (rest.starts_with("<string/>")) return std::string();
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  if (!rest.starts_with(kOpen)) return std::nullopt;
  rest.remove_prefix(kOpen.size());
  std::size_t end = rest.find(kClose);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view raw = rest.substr(0, end);
  // A nested tag, comment or CDATA section would otherwise end up in the identifier as text.
  if (raw.find('<') != std::string_view::npos) return std::nullopt;
  return decode_entities(raw);
}

}  // namespace corvend_remote::platform
