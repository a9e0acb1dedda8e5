#pragma once

// Detached worker threads with the process-wide stack size. Any thread may call these.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::thread {

// Environment variable that sets the stack size, in bytes, of the threads the service starts.
inline constexpr char kMinStackEnv[] = "CORVEND_REMOTE_MIN_STACK";
inline constexpr std::size_t kDefaultMinStack = 2 * 1024 * 1024;

// Stack size for a value of the variable (nullopt: unset): an optional "+" and decimal digits
// that fit a size_t give that many bytes; anything else gives kDefaultMinStack.
std::size_t parse_min_stack(std::optional<std::string_view> text) noexcept;

// The variable's stack size, read once per process and cached.
std::size_t min_stack_size() noexcept;

struct ThreadOptions {
  // Thread name; Linux keeps its first 15 bytes. Ends at the first NUL byte.
  std::optional<std::string> name;
  // Stack size in bytes; min_stack_size() when unset. Raised to the system minimum and
  // rounded up to whole pages.
  std::optional<std::size_t> stack_size;
};

// Starts `body` on a new detached thread. Fails with the OS error text when the thread cannot
// be created; failing to set the name does not fail the call. `body` must not throw.
Status spawn_detached(std::function<void()> body, ThreadOptions options = {});

}  // namespace trov_common::thread
