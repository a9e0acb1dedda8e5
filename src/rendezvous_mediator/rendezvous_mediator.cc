/*
 * Holds the restart request as two process-wide atomic flags that are raised together, read as a
 * pair and lowered by the testing reset.
 */
#include "src/rendezvous_mediator/rendezvous_mediator.h"

#include <atomic>

#include "libs/trov_common/src/log/log.h"

namespace corvend_remote::rendezvous_mediator {
namespace {

constexpr char kLogTarget[] = "corvend_remote::rendezvous_mediator";

std::atomic<bool> g_restart_first{false};
std::atomic<bool> g_restart_second{false};

}  // namespace

void request_rendezvous_restart() {
  g_restart_first.store(true, std::memory_order_release);
  g_restart_second.store(true, std::memory_order_release);
  LOG_INFO(kLogTarget, "server restart");
}

RendezvousRestartFlags rendezvous_restart_flags() {
  // The two loads are separate, so a reader racing with a request can see one flag raised and the
  // other still clear.
  return {g_restart_first.load(std::memory_order_acquire),
          g_restart_second.load(std::memory_order_acquire)};
}

void ResetRendezvousRestartForTesting() {
  g_restart_first.store(false, std::memory_order_release);
  g_restart_second.store(false, std::memory_order_release);
}

}  // namespace corvend_remote::rendezvous_mediator
