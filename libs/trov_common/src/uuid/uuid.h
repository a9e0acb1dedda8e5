#pragma once

// UUIDs as the system writes and reads them: random version 4 from the system's entropy
// source, written lower-case and hyphenated. Pure functions; any thread may call them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trov_common::uuid {

using Uuid = std::array<std::uint8_t, 16>;

// Parses one of the four text forms: 32 plain digits, hyphenated 8-4-4-4-12, the hyphenated
// form in braces, or after "urn:uuid:"; digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text) noexcept;
// The lower-case hyphenated form (36 characters).
std::string uuid_text(const Uuid& uuid);
// A new random version-4 UUID.
Uuid new_uuid_v4() noexcept;
// uuid_text of a new random version-4 UUID.
std::string new_uuid_v4_text();

}  // namespace trov_common::uuid
