#pragma once

// The API requests' log lines that heartbeat and telemetry calls throttle. Any thread.

#include <string>

#include "libs/trov_common/src/log/log.h"

namespace corvend_remote::common {

enum class ApiLogSite { kFallback, kFallbackFailed, kTunnelDebug };

// Logs `message` under "corvend_remote::common": every time, or, when `throttled`, through
// the site's 600-second throttle with " (x<count>)" for the calls a report stands for.
void log_api_line(ApiLogSite site, bool throttled, trov_common::log::Level level,
                  std::string message);

}  // namespace corvend_remote::common
