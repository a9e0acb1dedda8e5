/*
 * Turns a filter specification into default and per-target levels. The environment value is used
 * if it is non-empty, valid UTF-8, and the built-in specification otherwise; either goes through
 * the same parser. The parser takes one comma-separated entry at a time and skips what it cannot
 * read, so a bad entry does not spoil the others.
 */
#include "libs/trov_common/src/log/log_filter.h"

#include <algorithm>
#include <cstring>

#include "libs/trov_common/src/base/utf8.h"

namespace trov_common::log {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = s.find_first_not_of(kBlanks);
  // Text of blanks only ends here, so the last position below always exists.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<Level> parse_level_name(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [text, level] : kNames) {
    if (equals_ascii_ci(name, text)) return level;
  }
  return std::nullopt;
}

Filter parse_filter_spec(std::string_view spec) {
  Filter filter;
  // Replaces the Debug default that a new Filter starts with.
  filter.default_level = Level::Error;
  while (true) {
    const auto comma = spec.find(',');
    const std::string_view entry = trim(spec.substr(0, comma));
    // Splits at the first '=', so "a=b=warn" has "b=warn" as its level and is dropped.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level_name(entry)) filter.default_level = *level;
    } else {
      const std::string_view target = trim(entry.substr(0, eq));
      const auto level = parse_level_name(trim(entry.substr(eq + 1)));
      if (!target.empty() && level) {
        auto same = std::find_if(filter.directives.begin(), filter.directives.end(),
                                 [&](const Directive& d) { return d.target_prefix == target; });
        if (same != filter.directives.end()) {
          // Changes the level in place: "info,tls=warn,tls=off" ends with default Info and a
          // single tls directive at Off.
          same->level = *level;
        } else {
          filter.directives.push_back(Directive{std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return filter;
}

Filter filter_from_env_value(const char* value) {
  if (value != nullptr && *value != '\0') {
    const std::string_view text(value, std::strlen(value));
    if (trov_common::is_valid_utf8(text)) return parse_filter_spec(text);
  }
  return parse_filter_spec(kBuiltinFilterSpec);
}

}  // namespace trov_common::log
