#pragma once

// Privacy mode on this machine: every display blacked out through its gamma tables and local
// keyboard and mouse input swallowed by an event tap, while on. Results are booleans; every
// message goes to the system log. Callable from any thread; the tap, the blackout monitor and
// the deferred shutdown run on the main thread, which must serve its queue.

#include <cstdint>
#include <memory>

#include "libs/trov_common/src/platform/events.h"
#include "native/macos_privacy/privacy_platform.h"

extern "C" {
// Turns privacy mode on or off; true when the requested state was reached.
bool MacSetPrivacyMode(bool on);
}

namespace macos_privacy {

// Events of these types reach the tap: mouse buttons, moves and drags, keys, scroll wheel.
inline constexpr std::uint64_t kTapEventMask = 0x0E400CFE;
// The marker injected events carry in field 42.
inline constexpr std::int64_t kInjectedEventUserData = 100;

// The tap's rule: marked events pass, hardware-state events are dropped, the rest pass.
TapVerdict tap_verdict(std::int64_t source_user_data, std::int64_t source_state_id);

// Whether privacy mode is on, and the saved tables (UUID -> 3n samples), for tests.
bool PrivacyModeActiveForTesting();
std::size_t SavedGammaCountForTesting();
// Replaces the platform (none: the system's again on next use) and clears all state.
void SetPrivacyPlatformForTesting(std::shared_ptr<PrivacyPlatform> platform);

}  // namespace macos_privacy
