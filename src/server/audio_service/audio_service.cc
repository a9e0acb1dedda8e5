/*
 * Remembers one optional device name under a mutex and turns a change of it into a restart
 * request, kept in a separate atomic flag. An update compares and stores under the lock, then
 * raises the flag once the lock is released.
 */
#include "src/server/audio_service/audio_service.h"

#include <atomic>
#include <mutex>

#include "libs/trov_common/src/log/log.h"

namespace corvend_remote::server::audio_service {
namespace {

constexpr char kLogTarget[] = "corvend_remote::server::audio_service";

struct CallAudioInput {
  std::mutex lock;
  std::optional<std::string> device;
};

CallAudioInput& call_audio_input() {
  static CallAudioInput holder;
  return holder;
}

std::atomic<bool> g_audio_restart{false};

}  // namespace

void update_call_audio_input(std::optional<std::string> device, bool force) {
  CallAudioInput& holder = call_audio_input();
  {
    std::lock_guard guard(holder.lock);
    // With "mic" held, an unforced "usb" is ignored and a forced one replaces it; a forced empty
    // value clears the device.
    if (!force && holder.device) return;
    // Applying the same device again ends here and requests no restart.
    if (holder.device == device) return;
    holder.device = std::move(device);
  }
  request_audio_restart();
}

std::optional<std::string> current_call_audio_input() {
  CallAudioInput& holder = call_audio_input();
  std::lock_guard guard(holder.lock);
  return holder.device;
}

void request_audio_restart() {
  LOG_INFO(kLogTarget, "restart the audio service, freezing now...");
  if (!g_audio_restart.load(std::memory_order_acquire)) {
    g_audio_restart.store(true, std::memory_order_release);
  }
}

bool audio_restart_requested() { return g_audio_restart.load(std::memory_order_acquire); }

void ResetAudioServiceForTesting() {
  {
    CallAudioInput& holder = call_audio_input();
    std::lock_guard guard(holder.lock);
    holder.device.reset();
  }
  g_audio_restart.store(false, std::memory_order_release);
}

}  // namespace corvend_remote::server::audio_service
