#pragma once

// The entry the network stream calls for "webrtc://" endpoints. May be awaited from any
// executor.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/webrtc/link.h"

namespace trov_common::webrtc {

using WebRtcDialer = std::function<boost::asio::awaitable<Result<WebRtcLink>>(
    std::string endpoint, std::uint64_t timeout_ms, bool relay_only)>;

// A ready link for `endpoint`, set up on the "webrtc-io" runtime; "WebRTC transport is not
// built" while no stack is available. Dropping the wait leaves the set-up running; its
// untaken link is then closed.
boost::asio::awaitable<Result<WebRtcLink>> dial_webrtc_link(std::string endpoint,
                                                            std::uint64_t timeout_ms,
                                                            bool relay_only);

// Routes dial_webrtc_link to `dialer`; an empty one restores the built-in dial.
void SetWebRtcDialerForTesting(WebRtcDialer dialer);

}  // namespace trov_common::webrtc
