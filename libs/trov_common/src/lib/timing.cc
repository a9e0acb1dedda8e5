#include "libs/trov_common/src/lib/timing.h"

#include <cmath>
#include <limits>

namespace trov_common::lib {

std::chrono::nanoseconds seconds_to_duration(float seconds) noexcept {
  if (!(seconds > 0.0f)) return std::chrono::nanoseconds::zero();  // NaN too
  const double ns = std::round(static_cast<double>(seconds) * 1e9);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (ns >= 9223372036854775808.0) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace trov_common::lib
