#pragma once

// The X11 stand-in for event sources, posting and keyboard layouts, on the named display
// (empty: the one DISPLAY names). Without a display server there is no event source and no
// layout.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/tamsu/src/macos/macos_impl/input_injector.h"

namespace tamsu::macos::macos_impl {

std::shared_ptr<InjectionPlatform> make_x11_injection_platform(const std::string& display_name);

// The X key code of the key at the place of macOS key `mac_code` on an ANSI keyboard.
std::optional<std::uint8_t> x_keycode_for_mac(std::uint16_t mac_code);

}  // namespace tamsu::macos::macos_impl
