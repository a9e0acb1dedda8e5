#pragma once

// Level filter specifications: "level", "target=level", comma-separated.

#include <optional>
#include <string_view>

#include "libs/trov_common/src/log/log.h"

namespace trov_common::log {

// The environment variable that replaces the built-in filter.
inline constexpr char kLogFilterEnvVar[] = "CORVEND_REMOTE_LOG";

// Debug for our own modules; the chatty third-party stacks only from warn or error.
inline constexpr std::string_view kBuiltinFilterSpec =
    "debug,http_client=warn,http_client::conn=warn,tls=warn,webrtc=warn,webrtc::sctp=warn,"
    "webrtc::ice=error,webrtc::peer_connection=error";

// The level named by "error", "warn", "info", "debug", "trace" or "off" (any ASCII case).
std::optional<Level> parse_level_name(std::string_view name) noexcept;

// Parses a comma-separated list of entries, each either a level name (the default level) or
// "target=level". Blanks around names are dropped; entries that do not parse are ignored; a
// later entry for the same target replaces an earlier one. Without a default entry the
// default level is Error.
Filter parse_filter_spec(std::string_view spec);

// The filter for the environment variable's value: `value` when it is set, not empty and
// valid UTF-8, else the built-in filter.
Filter filter_from_env_value(const char* value);

}  // namespace trov_common::log
