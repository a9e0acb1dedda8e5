// Until the display stand-in is linked, the injector has no event source and no layouts.
#include "libs/tamsu/src/macos/macos_impl/input_injector.h"

namespace tamsu::macos::macos_impl {

std::shared_ptr<InjectionPlatform> default_injection_platform() { return nullptr; }

}  // namespace tamsu::macos::macos_impl
