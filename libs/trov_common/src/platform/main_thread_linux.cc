// The initial thread's id equals the process id; stands in for NSThread's isMainThread.
#include <sys/syscall.h>
#include <unistd.h>

#include "libs/trov_common/src/platform/main_queue.h"

namespace trov_common::platform {

bool is_main_thread() noexcept { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace trov_common::platform
