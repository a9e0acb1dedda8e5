#pragma once

// The check a record file's text passes before the TOML parser sees it. The parser nests one
// table per key segment and walks that tree recursively, and its search for implicit tables
// grows with every dotted key, so a hostile file could exhaust a thread's stack or take
// seconds to load. Records this system writes have a handful of one-segment headers and no
// dotted keys, far inside these limits. Plain functions; any thread may call them.

#include <cstddef>
#include <optional>
#include <string_view>

namespace trov_common::config {

// Largest record file that is read at all, in bytes (32 MiB).
inline constexpr std::size_t kMaxRecordFileBytes = std::size_t{32} * 1024 * 1024;
// Most segments in one key or table header.
inline constexpr std::size_t kMaxKeySegments = 64;
// Most segments of all dotted keys and table headers of one file together.
inline constexpr std::size_t kMaxDottedSegments = 4096;

// Why `text` must not be parsed, naming the limit it breaks; none when it may be. Knows bare,
// basic-quoted and literal-quoted key segments, and passes over strings (multi-line ones
// included) and comments, so a dot there counts for nothing.
std::optional<std::string_view> record_text_refusal(std::string_view text);

}  // namespace trov_common::config
