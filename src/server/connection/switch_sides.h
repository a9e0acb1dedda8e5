#pragma once

// The switch-sides request and grant tables, keyed by peer id. Any thread may call these.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/uuid/uuid.h"

namespace corvend_remote::server::connection {

using SwitchUuid = trov_common::uuid::Uuid;
using SwitchClock = std::chrono::steady_clock;

enum class SwitchSidesAction : std::uint8_t { Check, Consume };

// A grant is usable for this long after it was given.
inline constexpr std::chrono::seconds kSwitchGrantLifetime{10};

// Parses a UUID: hyphenated (8-4-4-4-12), 32 plain digits, braced or "urn:uuid:"; either case.
trov_common::Result<SwitchUuid> parse_switch_uuid(std::string_view text);
// The lowercase hyphenated form.
std::string switch_uuid_text(const SwitchUuid& uuid);
// A new random version-4 UUID.
SwitchUuid new_switch_uuid();

// Stores (now, uuid) under `peer_id`, replacing an older request.
void record_switch_sides_request(std::string peer_id, const SwitchUuid& uuid,
                                 SwitchClock::time_point now = SwitchClock::now());

// Drops grants at least kSwitchGrantLifetime old, then whether `peer_id` holds an unused grant
// for `uuid`; Consume uses it up. A parse error is handed back.
trov_common::Result<bool> check_switch_sides_uuid(const trov_common::Result<SwitchUuid>& uuid,
                                                  SwitchSidesAction action,
                                                  std::string_view peer_id,
                                                  SwitchClock::time_point now = SwitchClock::now());

std::optional<std::pair<SwitchClock::time_point, SwitchUuid>> SwitchSidesRequestForTesting(
    std::string_view peer_id);
void AddSwitchSidesGrantForTesting(std::string peer_id, const SwitchUuid& uuid,
                                   SwitchClock::time_point granted_at);
void ResetSwitchSidesForTesting();

}  // namespace corvend_remote::server::connection
