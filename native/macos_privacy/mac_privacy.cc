#include "native/macos_privacy/mac_privacy.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace macos_privacy {
namespace {

namespace ev = trov_common::platform::events;

// Guards every field below except the tap, which only the main thread touches.
std::mutex g_privacyMutex;
bool g_privacyModeActive = false;
bool g_shutdownRequested = false;
bool g_monitorRunning = false;
std::uint64_t g_monitorStartMs = 0;
std::map<std::string, std::vector<float>> g_savedGammas;
// The tap and its run-loop source; main thread only.
std::unique_ptr<EventTap> g_eventTap;

// Serialises MacSetPrivacyMode; no main-queue item or callback takes it, so a call may wait for
// the main thread while holding it.
std::mutex g_callMutex;

std::mutex g_platformMutex;
std::shared_ptr<PrivacyPlatform> g_platform;

std::shared_ptr<PrivacyPlatform> platform() {
  std::lock_guard lock(g_platformMutex);
  if (!g_platform) g_platform = default_privacy_platform();
  return g_platform;
}

void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void NSLog(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  platform()->log(buffer);
}

std::string GetDisplayUUID(DisplayId display) {
  std::optional<std::string> text = platform()->display_uuid(display);
  // The text must fit a 128-byte buffer with its NUL, as the system's copy requires.
  if (!text || text->size() >= 128) return {};
  const std::size_t nul = text->find('\0');
  return nul == std::string::npos ? *text : text->substr(0, nul);
}

bool ApplyBlackoutToDisplay(DisplayId display) {
  const auto p = platform();
  const std::uint32_t capacity = p->gamma_capacity(display);
  if (capacity == 0) {
    NSLog(
        "ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not supported",
        display);
    return false;
  }
  const std::vector<float> zeros(capacity, 0.0f);
  const std::int32_t error =
      p->write_gamma(display, capacity, zeros.data(), zeros.data(), zeros.data());
  if (error != 0) {
    NSLog("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)", display, error);
    return false;
  }
  return true;
}

// Called with the state lock held.
bool RestoreAllGammas() {
  const auto p = platform();
  bool ok = true;
  for (const auto& [uuid, samples] : g_savedGammas) {
    std::optional<DisplayId> found;
    for (DisplayId display : p->online_displays()) {
      if (GetDisplayUUID(display) == uuid) {
        found = display;
        break;
      }
    }
    if (!found) {
      NSLog("Display with UUID %s no longer online, skipping gamma restore", uuid.c_str());
      continue;
    }
    const std::size_t n = samples.size() / 3;
    if (n == 0) continue;
    const std::int32_t error = p->write_gamma(*found, static_cast<std::uint32_t>(n), samples.data(),
                                              samples.data() + n, samples.data() + 2 * n);
    if (error != 0) {
      NSLog("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)", *found,
            uuid.c_str(), error);
      ok = false;
    }
  }
  return ok;
}

// The 3n saved samples of tables read from a display.
std::vector<float> saved_samples(const GammaTables& tables) {
  const std::size_t n = std::min<std::size_t>(
      tables.samples, std::min({tables.red.size(), tables.green.size(), tables.blue.size()}));
  std::vector<float> samples;
  samples.reserve(3 * n);
  samples.insert(samples.end(), tables.red.begin(), tables.red.begin() + static_cast<long>(n));
  samples.insert(samples.end(), tables.green.begin(), tables.green.begin() + static_cast<long>(n));
  samples.insert(samples.end(), tables.blue.begin(), tables.blue.begin() + static_cast<long>(n));
  return samples;
}

TapVerdict EventTapCallback(ev::EventType type, const ev::Event& event) {
  if (type == ev::EventType::kTapDisabledByTimeout ||
      type == ev::EventType::kTapDisabledByUserInput) {
    NSLog(type == ev::EventType::kTapDisabledByTimeout
              ? "EventTap was disabled by timeout, re-enabling"
              : "EventTap was disabled by user input, re-enabling");
    if (g_eventTap) g_eventTap->enable(true);
    return TapVerdict::kPass;
  }
  return tap_verdict(event.integer_field(ev::kFieldSourceUserData),
                     event.integer_field(ev::kFieldSourceStateId));
}

// Main thread.
bool CreateEventTap() {
  if (g_eventTap) return true;
  std::unique_ptr<EventTap> tap = platform()->create_event_tap(kTapEventMask, EventTapCallback);
  if (!tap) {
    NSLog("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
    return false;
  }
  g_eventTap = std::move(tap);
  return true;
}

void RemoveEventTapOnMain() {
  if (!g_eventTap) return;
  g_eventTap->enable(false);
  g_eventTap.reset();
}

void RemoveEventTap() {
  const auto p = platform();
  if (p->is_main_thread()) {
    RemoveEventTapOnMain();
  } else {
    p->main_sync(RemoveEventTapOnMain);
  }
}

void ExecuteDeferredShutdown() {
  std::lock_guard lock(g_privacyMutex);
  if (g_shutdownRequested && g_privacyModeActive) {
    const auto p = platform();
    NSLog("Executing deferred privacy mode shutdown");
    p->unregister_reconfiguration();
    RemoveEventTap();
    (void)RestoreAllGammas();
    p->restore_color_sync_settings();
    g_savedGammas.clear();
    g_privacyModeActive = false;
    g_monitorStartMs = 0;
    g_monitorRunning = false;
  }
  g_shutdownRequested = false;
}

// Called with the state lock held.
void RequestPrivacyModeShutdown(const char* reason) {
  if (g_shutdownRequested) return;
  g_shutdownRequested = true;
  NSLog("Privacy mode shutdown requested: %s", reason);
  platform()->main_async(ExecuteDeferredShutdown);
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(platform()->now_seconds() * 1000); }

void BlackoutMonitorTick();

// Called with the state lock held.
void StartBlackoutMonitor(const char* reason) {
  g_monitorStartMs = now_ms();
  NSLog("Starting blackout monitor: %s", reason);
  if (!g_monitorRunning) {
    g_monitorRunning = true;
    platform()->main_after(200, BlackoutMonitorTick);
  }
}

bool restored_by_system(const GammaTables& tables) {
  const std::size_t n = std::min<std::size_t>(
      tables.samples, std::min({tables.red.size(), tables.green.size(), tables.blue.size()}));
  for (std::size_t j = 0; j < n; ++j) {
    if (static_cast<double>(tables.red[j]) > 0.01 || static_cast<double>(tables.green[j]) > 0.01 ||
        static_cast<double>(tables.blue[j]) > 0.01) {
      return true;
    }
  }
  return false;
}

void BlackoutMonitorTick() {
  std::lock_guard lock(g_privacyMutex);
  if (!g_privacyModeActive) {
    g_monitorRunning = false;
    return;
  }
  const auto p = platform();
  const std::uint64_t now = now_ms();
  const std::uint64_t start = g_monitorStartMs;
  for (DisplayId display : p->online_displays()) {
    const std::uint32_t capacity = p->gamma_capacity(display);
    if (capacity == 0) continue;
    std::optional<GammaTables> tables = p->read_gamma(display, capacity);
    if (!tables) continue;
    if (restored_by_system(*tables)) {
      NSLog("Gamma was restored by system, reapplying blackout");
      for (DisplayId each : p->online_displays()) (void)ApplyBlackoutToDisplay(each);
      break;
    }
  }
  if (now < start + 5000) {
    p->main_after(200, BlackoutMonitorTick);
  } else {
    NSLog("Blackout monitoring period ended");
    g_monitorRunning = false;
  }
}

void DisplayReconfigurationCallback(DisplayId display, std::uint32_t flags) {
  if ((flags & kBeginConfigurationFlag) != 0) return;
  std::lock_guard lock(g_privacyMutex);
  if (!g_privacyModeActive) return;
  const auto p = platform();
  if ((flags & kAddFlag) != 0) {
    NSLog("Display %u added during privacy mode, applying blackout", display);
    const std::string uuid = GetDisplayUUID(display);
    if (uuid.empty()) {
      NSLog("Failed to get UUID for newly added display %u, exiting privacy mode", display);
      RequestPrivacyModeShutdown("Failed to get UUID for newly added display");
      return;
    }
    if (!g_savedGammas.contains(uuid)) {
      const std::uint32_t capacity = p->gamma_capacity(display);
      if (capacity == 0) {
        NSLog(
            "DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table "
            "capacity, exiting privacy mode",
            display, uuid.c_str());
        RequestPrivacyModeShutdown("Newly added display has zero gamma table capacity");
        return;
      }
      std::optional<GammaTables> tables = p->read_gamma(display, capacity);
      if (!tables) {
        NSLog(
            "DisplayReconfigurationCallback: Failed to get gamma table for display %u (UUID: "
            "%s), exiting privacy mode",
            display, uuid.c_str());
        RequestPrivacyModeShutdown("Failed to get gamma table for newly added display");
        return;
      }
      g_savedGammas[uuid] = saved_samples(*tables);
    }
    if (ApplyBlackoutToDisplay(display)) {
      StartBlackoutMonitor("after new display added");
    } else {
      NSLog(
          "DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), exiting "
          "privacy mode",
          display, uuid.c_str());
      RequestPrivacyModeShutdown("Failed to blackout newly added display");
    }
  } else if ((flags & kRemoveFlag) != 0) {
    NSLog("Display %u removed during privacy mode", display);
    StartBlackoutMonitor("after display removal");
  } else if ((flags & kSetModeFlag) != 0) {
    NSLog("Display %u mode changed during privacy mode, reapplying blackout", display);
    StartBlackoutMonitor("after display mode change");
  }
}

bool TurnOff() {
  bool ok;
  {
    std::lock_guard lock(g_privacyMutex);
    if (!g_privacyModeActive) return true;
    const auto p = platform();
    p->unregister_reconfiguration();
    ok = RestoreAllGammas();
    p->restore_color_sync_settings();
    g_savedGammas.clear();
    g_privacyModeActive = false;
    g_shutdownRequested = false;
    g_monitorStartMs = 0;
    g_monitorRunning = false;
  }
  // Outside the state lock: the main thread's items take it.
  RemoveEventTap();
  return ok;
}

bool TurnOn() {
  {
    std::lock_guard lock(g_privacyMutex);
    if (g_privacyModeActive) return true;
  }
  const auto p = platform();
  bool created = false;
  if (p->is_main_thread()) {
    created = CreateEventTap();
  } else if (!p->main_sync([&created] { created = CreateEventTap(); })) {
    created = false;
  }
  if (!created) return false;

  std::unique_lock lock(g_privacyMutex);
  p->register_reconfiguration(DisplayReconfigurationCallback);
  const std::vector<DisplayId> displays = p->online_displays();
  if (displays.empty()) {
    g_privacyModeActive = true;
    return true;
  }
  // Every failure path ends here: the tap goes after the state lock is released.
  auto fail = [&](bool log_fallback) {
    p->unregister_reconfiguration();
    if (!RestoreAllGammas()) {
      if (log_fallback) {
        NSLog(
            "Some displays failed to restore gamma during cleanup, using "
            "CGDisplayRestoreColorSyncSettings as fallback");
      }
      p->restore_color_sync_settings();
    }
    g_savedGammas.clear();
    lock.unlock();
    RemoveEventTap();
    return false;
  };
  std::uint32_t succeeded = 0;
  std::uint32_t attempted = 0;
  for (DisplayId display : displays) {
    const std::string uuid = GetDisplayUUID(display);
    if (uuid.empty()) {
      NSLog(
          "MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all "
          "displays",
          display);
      return fail(false);
    }
    if (!g_savedGammas.contains(uuid)) {
      const std::uint32_t capacity = p->gamma_capacity(display);
      if (capacity == 0) {
        NSLog(
            "MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not "
            "supported",
            display, uuid.c_str());
        // This screen would keep showing the session: a failed display, not a skipped one.
        ++attempted;
        continue;
      }
      std::optional<GammaTables> tables = p->read_gamma(display, capacity);
      if (!tables) {
        NSLog("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)", display,
              uuid.c_str());
        ++attempted;
        continue;
      }
      g_savedGammas[uuid] = saved_samples(*tables);
    }
    const std::uint32_t capacity = p->gamma_capacity(display);
    if (capacity == 0) {
      NSLog("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for blackout",
            display, uuid.c_str());
      ++attempted;
      continue;
    }
    const std::vector<float> zeros(capacity, 0.0f);
    ++attempted;
    const std::int32_t error =
        p->write_gamma(display, capacity, zeros.data(), zeros.data(), zeros.data());
    if (error != 0) {
      NSLog("MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)", display,
            uuid.c_str(), error);
    } else {
      ++succeeded;
    }
  }
  if (attempted > 0 && succeeded < attempted) {
    NSLog("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)", succeeded,
          attempted);
    return fail(true);
  }
  g_privacyModeActive = true;
  return true;
}

}  // namespace

TapVerdict tap_verdict(std::int64_t source_user_data, std::int64_t source_state_id) {
  if (source_user_data == kInjectedEventUserData) return TapVerdict::kPass;
  if (source_state_id == static_cast<std::int64_t>(ev::SourceState::kHidSystem)) {
    return TapVerdict::kDrop;
  }
  return TapVerdict::kPass;
}

bool PrivacyModeActiveForTesting() {
  std::lock_guard lock(g_privacyMutex);
  return g_privacyModeActive;
}

std::size_t SavedGammaCountForTesting() {
  std::lock_guard lock(g_privacyMutex);
  return g_savedGammas.size();
}

void SetPrivacyPlatformForTesting(std::shared_ptr<PrivacyPlatform> replacement) {
  std::lock_guard call(g_callMutex);
  g_eventTap.reset();
  {
    std::lock_guard lock(g_privacyMutex);
    g_privacyModeActive = false;
    g_shutdownRequested = false;
    g_monitorRunning = false;
    g_monitorStartMs = 0;
    g_savedGammas.clear();
  }
  std::lock_guard lock(g_platformMutex);
  g_platform = std::move(replacement);
}

}  // namespace macos_privacy

extern "C" bool MacSetPrivacyMode(bool on) {
  std::lock_guard call(macos_privacy::g_callMutex);
  return on ? macos_privacy::TurnOn() : macos_privacy::TurnOff();
}
