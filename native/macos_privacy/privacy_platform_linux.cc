// Stands in for CoreGraphics display services and HID event taps until a display server
// stand-in is linked: no displays, no tap. The main queue, clock and log are the real ones.
#include <chrono>
#include <cstdio>

#include "libs/trov_common/src/platform/main_queue.h"
#include "native/macos_privacy/privacy_platform.h"

namespace macos_privacy {
namespace {

class NoDisplayPlatform : public PrivacyPlatform {
 public:
  std::vector<DisplayId> online_displays() override { return {}; }
  std::optional<std::string> display_uuid(DisplayId) override { return std::nullopt; }
  std::uint32_t gamma_capacity(DisplayId) override { return 0; }
  std::optional<GammaTables> read_gamma(DisplayId, std::uint32_t) override { return std::nullopt; }
  std::int32_t write_gamma(DisplayId, std::uint32_t, const float*, const float*,
                           const float*) override {
    return 1001;
  }
  void restore_color_sync_settings() override {}
  void register_reconfiguration(std::function<void(DisplayId, std::uint32_t)>) override {}
  void unregister_reconfiguration() override {}
  std::unique_ptr<EventTap> create_event_tap(std::uint64_t, TapCallback) override {
    return nullptr;
  }
  bool is_main_thread() override { return trov_common::platform::is_main_thread(); }
  bool main_sync(std::function<void()> work) override {
    return trov_common::platform::main_queue().sync(std::move(work));
  }
  void main_async(std::function<void()> work) override {
    trov_common::platform::main_queue().async(std::move(work));
  }
  void main_after(std::uint32_t ms, std::function<void()> work) override {
    trov_common::platform::main_queue().after(std::chrono::milliseconds(ms), std::move(work));
  }
  double now_seconds() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void log(const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
};

}  // namespace

std::shared_ptr<PrivacyPlatform> default_privacy_platform() {
  return std::make_shared<NoDisplayPlatform>();
}

}  // namespace macos_privacy
