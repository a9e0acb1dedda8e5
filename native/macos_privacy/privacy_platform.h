#pragma once

// What the native privacy-mode module needs of the system: displays with gamma tables and
// reconfiguration callbacks, an input-blocking event tap, the main thread's queue, a clock and
// the system log. One implementation per system, and fakes for tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/trov_common/src/platform/events.h"

namespace macos_privacy {

using DisplayId = std::uint32_t;

// Reconfiguration flags.
inline constexpr std::uint32_t kBeginConfigurationFlag = 0x1;
inline constexpr std::uint32_t kSetModeFlag = 0x8;
inline constexpr std::uint32_t kAddFlag = 0x10;
inline constexpr std::uint32_t kRemoveFlag = 0x20;

// One display's tables as read: `capacity` floats per colour, the first `samples` in use.
struct GammaTables {
  std::vector<float> red;
  std::vector<float> green;
  std::vector<float> blue;
  std::uint32_t samples = 0;
};

// What the tap's callback answers for one event.
enum class TapVerdict { kPass, kDrop };
using TapCallback = std::function<TapVerdict(trov_common::platform::events::EventType type,
                                             const trov_common::platform::events::Event& event)>;

// An installed tap with its run-loop source; removing it is destroying it. Main thread only.
class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void enable(bool on) = 0;
};

class PrivacyPlatform {
 public:
  virtual ~PrivacyPlatform() = default;

  // Displays. Any thread.
  virtual std::vector<DisplayId> online_displays() = 0;
  // The display's UUID text, none when it has none.
  virtual std::optional<std::string> display_uuid(DisplayId display) = 0;
  virtual std::uint32_t gamma_capacity(DisplayId display) = 0;
  // Reads into tables of `capacity` floats each; none on a read error.
  virtual std::optional<GammaTables> read_gamma(DisplayId display, std::uint32_t capacity) = 0;
  // Writes `samples` values per colour; 0 or the error code.
  virtual std::int32_t write_gamma(DisplayId display, std::uint32_t samples, const float* red,
                                   const float* green, const float* blue) = 0;
  virtual void restore_color_sync_settings() = 0;
  // One reconfiguration callback at a time; it may come on any thread.
  virtual void register_reconfiguration(std::function<void(DisplayId, std::uint32_t)> callback) = 0;
  virtual void unregister_reconfiguration() = 0;

  // The tap: main thread only. Creates, adds to the main run loop and returns it enabled;
  // none when it cannot be created.
  virtual std::unique_ptr<EventTap> create_event_tap(std::uint64_t mask, TapCallback callback) = 0;

  // The main thread and its queue.
  virtual bool is_main_thread() = 0;
  virtual bool main_sync(std::function<void()> work) = 0;
  virtual void main_async(std::function<void()> work) = 0;
  virtual void main_after(std::uint32_t milliseconds, std::function<void()> work) = 0;

  // Seconds on the clock the monitor measures with.
  virtual double now_seconds() = 0;
  // One line of the system log.
  virtual void log(const std::string& line) = 0;
};

// The platform of this system; without display services it has no displays and no tap.
std::shared_ptr<PrivacyPlatform> default_privacy_platform();

}  // namespace macos_privacy
