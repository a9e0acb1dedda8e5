#pragma once

// The X11 stand-in for the display and event-tap services, on the named display (empty: the
// one DISPLAY names). With no display server, there are no displays and no tap.

#include <memory>
#include <string>

#include "native/macos_privacy/privacy_platform.h"

namespace macos_privacy {

std::shared_ptr<PrivacyPlatform> make_x11_privacy_platform(const std::string& display_name);

}  // namespace macos_privacy
