#pragma once

// Setting up a WebRTC session for an endpoint, as the offering side ("webrtc://" alone) or
// the answering side (an endpoint carrying a remote offer), and the session cache through
// which a second dial of the same offer reuses a live session. Set-ups run on the "webrtc-io"
// runtime; the session map is held only for the two lookups, never across a stack call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/webrtc/lifecycle.h"
#include "libs/trov_common/src/webrtc/link.h"
#include "libs/trov_common/src/webrtc/stack.h"

namespace trov_common::webrtc {

inline constexpr std::chrono::seconds ICE_DISCONNECTED_TIMEOUT{5};
inline constexpr std::chrono::seconds ICE_FAILED_TIMEOUT{300};
inline constexpr std::chrono::seconds ICE_KEEPALIVE_INTERVAL{2};
inline constexpr std::uint16_t ICE_MAX_BINDING_REQUESTS = 74;

// "offer:<fingerprint>" or "answer:<fingerprint>".
std::string session_key(bool offer_role, std::string_view fingerprint);

// The settings of a new peer connection; the binding-request limit only for a non-empty
// endpoint.
PeerConnectionSettings webrtc_peer_settings(std::string_view endpoint, bool relay_only,
                                            std::vector<IceServerEntry> ice_servers);

// Whether "allow-webrtc-congestion-control" leaves congestion control on (exactly "Y").
bool webrtc_congestion_control_allowed();

// Builds or reuses the session for `endpoint` on `stack`; the guard holds the link. Runs on
// the "webrtc-io" runtime.
boost::asio::awaitable<Result<HandoffGuard>> setup_webrtc_link(std::shared_ptr<WebRtcStack> stack,
                                                               std::string endpoint,
                                                               std::uint64_t timeout_ms,
                                                               bool relay_only);

// The stack new sessions are built on: the built-in one (made on first use), or the one a
// test set; none when the built-in one cannot be made.
std::shared_ptr<WebRtcStack> webrtc_stack();
// Replaces the built-in stack for later set-ups; none leaves the transport unbuilt.
void SetWebRtcStackForTesting(std::shared_ptr<WebRtcStack> stack);
// The never-connected watchdog's delay for later set-ups; zero restores WATCHDOG_DELAY.
void SetWatchdogDelayForTesting(std::chrono::steady_clock::duration delay);

}  // namespace trov_common::webrtc
