// Stands in for CoreGraphics display services and HID event taps with X11: a display is a RandR
// CRTC that drives an output (UUID "<screen>:<output name>"), its gamma tables the CRTC's gamma
// ramps, the tap XI2 grabs of every physical keyboard and pointer (XTest devices stay free, so
// injected input passes). Gamma rather than a black window: capture still sees the desktop.
// Known limit: X keeps gamma after a client dies, so a crash while on leaves the screens dark;
// the grabs end with the process.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "libs/trov_common/src/platform/main_queue.h"
#include "libs/trov_common/src/platform/x11/x_errors.h"
#include "native/macos_privacy/privacy_platform.h"
#include "native/macos_privacy/privacy_platform_x11.h"

namespace macos_privacy {
namespace {

namespace ev = trov_common::platform::events;
namespace x11 = trov_common::platform::x11;

// Replies from the server are bounded before use.
constexpr int kMaxGammaSize = 65536;
constexpr int kMaxOutputName = 120;

class X11PrivacyPlatform : public PrivacyPlatform,
                           public std::enable_shared_from_this<X11PrivacyPlatform> {
 public:
  explicit X11PrivacyPlatform(const std::string& name) {
    x11::init_x_errors();
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display_ == nullptr) return;
    int event_base = 0, error_base = 0;
    has_randr_ = XRRQueryExtension(display_, &event_base, &error_base) != 0;
    randr_event_base_ = event_base;
    int major = 2, minor = 0;
    has_xi2_ =
        XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event_base, &error_base) != 0 &&
        XIQueryVersion(display_, &major, &minor) == Success;
    if (has_randr_) {
      for (int s = 0; s < ScreenCount(display_); ++s) {
        XRRSelectInput(display_, RootWindow(display_, s),
                       RROutputChangeNotifyMask | RRCrtcChangeNotifyMask);
      }
      known_crtcs_ = crtcs_locked();
    }
    if (has_xi2_) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_HierarchyChanged);
      XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
      for (int s = 0; s < ScreenCount(display_); ++s) {
        XISelectEvents(display_, RootWindow(display_, s), &mask, 1);
      }
    }
    (void)x11::sync_and_take_error(display_);
  }

  ~X11PrivacyPlatform() override {
    if (display_ == nullptr) return;
    if (watch_) trov_common::platform::main_queue().unwatch(*watch_);
    x11::forget_x_errors(display_);
    XCloseDisplay(display_);
  }

  // Starts serving this connection's events on the main queue.
  void start_watch() {
    if (display_ == nullptr) return;
    std::weak_ptr<X11PrivacyPlatform> self = weak_from_this();
    watch_ = trov_common::platform::main_queue().watch_readable(ConnectionNumber(display_), [self] {
      if (auto platform = self.lock()) platform->drain_events();
    });
  }

  std::vector<DisplayId> online_displays() override {
    std::lock_guard lock(mutex_);
    if (!has_randr_) return {};
    std::vector<DisplayId> ids;
    for (const auto& [crtc, uuid] : crtcs_locked()) ids.push_back(crtc);
    drain_soon_locked();
    return ids;
  }

  std::optional<std::string> display_uuid(DisplayId display) override {
    std::lock_guard lock(mutex_);
    if (!has_randr_) return std::nullopt;
    auto crtcs = crtcs_locked();
    auto it = crtcs.find(display);
    if (it == crtcs.end()) return std::nullopt;
    return it->second;
  }

  std::uint32_t gamma_capacity(DisplayId display) override {
    std::lock_guard lock(mutex_);
    if (!has_randr_) return 0;
    const int size = XRRGetCrtcGammaSize(display_, display);
    if (x11::sync_and_take_error(display_) != 0 || size <= 0 || size > kMaxGammaSize) return 0;
    return static_cast<std::uint32_t>(size);
  }

  std::optional<GammaTables> read_gamma(DisplayId display, std::uint32_t capacity) override {
    std::lock_guard lock(mutex_);
    if (!has_randr_) return std::nullopt;
    XRRCrtcGamma* gamma = XRRGetCrtcGamma(display_, display);
    const int error = x11::sync_and_take_error(display_);
    if (gamma == nullptr || error != 0) {
      if (gamma != nullptr) XRRFreeGamma(gamma);
      return std::nullopt;
    }
    GammaTables tables;
    tables.red.assign(capacity, 0.0f);
    tables.green.assign(capacity, 0.0f);
    tables.blue.assign(capacity, 0.0f);
    const auto n = static_cast<std::uint32_t>(std::clamp(gamma->size, 0, kMaxGammaSize));
    tables.samples = std::min(n, capacity);
    for (std::uint32_t i = 0; i < tables.samples; ++i) {
      tables.red[i] = static_cast<float>(gamma->red[i]) / 65535.0f;
      tables.green[i] = static_cast<float>(gamma->green[i]) / 65535.0f;
      tables.blue[i] = static_cast<float>(gamma->blue[i]) / 65535.0f;
    }
    XRRFreeGamma(gamma);
    return tables;
  }

  std::int32_t write_gamma(DisplayId display, std::uint32_t samples, const float* red,
                           const float* green, const float* blue) override {
    std::lock_guard lock(mutex_);
    if (!has_randr_) return BadImplementation;
    return write_gamma_locked(display, samples, red, green, blue);
  }

  void restore_color_sync_settings() override {
    // The system's colour settings are its ramps; X has none, so a table still all zero gets a
    // linear ramp.
    std::lock_guard lock(mutex_);
    if (!has_randr_) return;
    for (const auto& [crtc, uuid] : crtcs_locked()) {
      const int size = XRRGetCrtcGammaSize(display_, crtc);
      XRRCrtcGamma* gamma =
          size > 0 && size <= kMaxGammaSize ? XRRGetCrtcGamma(display_, crtc) : nullptr;
      if (x11::sync_and_take_error(display_) != 0 || gamma == nullptr) {
        if (gamma != nullptr) XRRFreeGamma(gamma);
        continue;
      }
      bool zero = true;
      for (int i = 0; i < std::min(gamma->size, size) && zero; ++i) {
        zero = gamma->red[i] == 0 && gamma->green[i] == 0 && gamma->blue[i] == 0;
      }
      XRRFreeGamma(gamma);
      if (!zero) continue;
      std::vector<float> ramp(static_cast<std::size_t>(size));
      for (int i = 0; i < size; ++i) {
        ramp[static_cast<std::size_t>(i)] =
            size > 1 ? static_cast<float>(i) / static_cast<float>(size - 1) : 1.0f;
      }
      (void)write_gamma_locked(crtc, static_cast<std::uint32_t>(size), ramp.data(), ramp.data(),
                               ramp.data());
    }
  }

  void register_reconfiguration(std::function<void(DisplayId, std::uint32_t)> callback) override {
    std::lock_guard lock(mutex_);
    reconfiguration_ = std::move(callback);
  }
  void unregister_reconfiguration() override {
    std::lock_guard lock(mutex_);
    reconfiguration_ = nullptr;
  }

  std::unique_ptr<EventTap> create_event_tap(std::uint64_t, TapCallback callback) override;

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

  // Main thread: grabs of the tap.
  void set_grabs(bool on) {
    std::lock_guard lock(mutex_);
    grabs_on_ = on;
    if (on) {
      for (int id : grabbable_devices_locked({})) grab_locked(id);
    } else {
      for (int id : grabbed_) XIUngrabDevice(display_, id, CurrentTime);
      grabbed_.clear();
    }
    (void)x11::sync_and_take_error(display_);
  }
  void end_tap() {
    set_grabs(false);
    std::lock_guard lock(mutex_);
    tap_callback_ = nullptr;
  }

 private:
  class X11Tap : public EventTap {
   public:
    explicit X11Tap(std::shared_ptr<X11PrivacyPlatform> platform)
        : platform_(std::move(platform)) {}
    ~X11Tap() override { platform_->end_tap(); }
    void enable(bool on) override { platform_->set_grabs(on); }

   private:
    std::shared_ptr<X11PrivacyPlatform> platform_;
  };

  std::int32_t write_gamma_locked(DisplayId display, std::uint32_t samples, const float* red,
                                  const float* green, const float* blue) {
    if (samples == 0 || samples > static_cast<std::uint32_t>(kMaxGammaSize)) return BadValue;
    XRRCrtcGamma* gamma = XRRAllocGamma(static_cast<int>(samples));
    if (gamma == nullptr) return BadAlloc;
    auto level = [](float v) {
      return static_cast<unsigned short>(std::clamp(v, 0.0f, 1.0f) * 65535.0f + 0.5f);
    };
    for (std::uint32_t i = 0; i < samples; ++i) {
      gamma->red[i] = level(red[i]);
      gamma->green[i] = level(green[i]);
      gamma->blue[i] = level(blue[i]);
    }
    XRRSetCrtcGamma(display_, display, gamma);
    XRRFreeGamma(gamma);
    drain_soon_locked();
    return x11::sync_and_take_error(display_);
  }

  // CRTC -> UUID text, for every CRTC of every screen that drives an output.
  std::map<DisplayId, std::string> crtcs_locked() {
    std::map<DisplayId, std::string> out;
    for (int s = 0; s < ScreenCount(display_); ++s) {
      XRRScreenResources* resources =
          XRRGetScreenResourcesCurrent(display_, RootWindow(display_, s));
      if (resources == nullptr) continue;
      for (int i = 0; i < resources->ncrtc; ++i) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, resources->crtcs[i]);
        if (crtc == nullptr) continue;
        if (crtc->noutput > 0 && crtc->mode != None) {
          std::string uuid = std::to_string(s) + ":";
          XRROutputInfo* output = XRRGetOutputInfo(display_, resources, crtc->outputs[0]);
          if (output != nullptr) {
            uuid.append(output->name,
                        static_cast<std::size_t>(std::clamp(output->nameLen, 0, kMaxOutputName)));
            XRRFreeOutputInfo(output);
          }
          out.emplace(static_cast<DisplayId>(resources->crtcs[i]), std::move(uuid));
        }
        XRRFreeCrtcInfo(crtc);
      }
      XRRFreeScreenResources(resources);
    }
    return out;
  }

  // Slave keyboards and pointers that are not XTest devices; `only` limits them when not empty.
  std::vector<int> grabbable_devices_locked(const std::set<int>& only) {
    std::vector<int> ids;
    if (!has_xi2_) return ids;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; devices != nullptr && i < count; ++i) {
      const XIDeviceInfo& d = devices[i];
      if (d.use != XISlaveKeyboard && d.use != XISlavePointer) continue;
      if (d.name != nullptr && std::string_view(d.name).find("XTEST") != std::string_view::npos) {
        continue;
      }
      if (!only.empty() && !only.contains(d.deviceid)) continue;
      ids.push_back(d.deviceid);
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
    return ids;
  }

  void grab_locked(int id) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XISetMask(bits, XI_Motion);
    XIEventMask mask{id, static_cast<int>(sizeof bits), bits};
    if (XIGrabDevice(display_, id, DefaultRootWindow(display_), CurrentTime, None, XIGrabModeAsync,
                     XIGrabModeAsync, False, &mask) == GrabSuccess) {
      grabbed_.insert(id);
    }
  }

  // Any thread with the lock: events read into Xlib's queue by this call would wait for the
  // descriptor to become readable again, so the main thread is asked to look.
  void drain_soon_locked() {
    if (display_ == nullptr || XQLength(display_) == 0) return;
    std::weak_ptr<X11PrivacyPlatform> self = weak_from_this();
    trov_common::platform::main_queue().async([self] {
      if (auto platform = self.lock()) platform->drain_events();
    });
  }

  // Main thread: reads every pending event; callbacks run after the lock is released.
  void drain_events() {
    std::vector<std::pair<DisplayId, std::uint32_t>> changes;
    std::vector<ev::Event> grabbed_events;
    std::function<void(DisplayId, std::uint32_t)> reconfiguration;
    TapCallback tap;
    {
      std::lock_guard lock(mutex_);
      bool hierarchy_changed = false;
      std::set<int> changed_devices;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (has_xi2_ && event.xcookie.type == GenericEvent &&
            event.xcookie.extension == xi_opcode_ && XGetEventData(display_, &event.xcookie)) {
          if (event.xcookie.evtype == XI_HierarchyChanged) {
            const auto* h = static_cast<XIHierarchyEvent*>(event.xcookie.data);
            for (int i = 0; i < h->num_info; ++i) {
              if ((h->info[i].flags & (XISlaveAdded | XISlaveAttached | XIDeviceEnabled)) != 0) {
                changed_devices.insert(h->info[i].deviceid);
                hierarchy_changed = true;
              }
            }
          } else {
            ev::Event e;
            switch (event.xcookie.evtype) {
              case XI_KeyPress:
                e.type = ev::EventType::kKeyDown;
                break;
              case XI_KeyRelease:
                e.type = ev::EventType::kKeyUp;
                break;
              case XI_ButtonPress:
                e.type = ev::EventType::kLeftMouseDown;
                break;
              case XI_ButtonRelease:
                e.type = ev::EventType::kLeftMouseUp;
                break;
              default:
                e.type = ev::EventType::kMouseMoved;
                break;
            }
            // Only physical devices are grabbed, so everything arriving here is hardware input.
            e.fields[ev::kFieldSourceStateId] =
                static_cast<std::int64_t>(ev::SourceState::kHidSystem);
            grabbed_events.push_back(std::move(e));
          }
          XFreeEventData(display_, &event.xcookie);
        } else if (has_randr_ && event.type == randr_event_base_ + RRNotify) {
          note_randr_change_locked(changes);
        }
      }
      if (hierarchy_changed && grabs_on_) {
        for (int id : grabbable_devices_locked(changed_devices)) {
          // A re-attached device loses its grab; take it again.
          XIUngrabDevice(display_, id, CurrentTime);
          grabbed_.erase(id);
          grab_locked(id);
        }
        (void)x11::sync_and_take_error(display_);
      }
      reconfiguration = reconfiguration_;
      tap = tap_callback_;
    }
    if (tap) {
      // A grabbed event is consumed whatever the rule says: X cannot hand it back.
      for (const ev::Event& e : grabbed_events) (void)tap(e.type, e);
    }
    if (reconfiguration) {
      for (const auto& [display, flags] : changes) reconfiguration(display, flags);
    }
  }

  // Compares the CRTCs now with the last known set: new ones were added, missing ones removed,
  // and the others' modes may have changed.
  void note_randr_change_locked(std::vector<std::pair<DisplayId, std::uint32_t>>& changes) {
    std::map<DisplayId, std::string> now = crtcs_locked();
    std::map<DisplayId, RRMode> modes;
    for (const auto& [crtc, uuid] : now) modes[crtc] = crtc_mode_locked(crtc);
    for (const auto& [crtc, uuid] : now) {
      if (!known_crtcs_.contains(crtc)) {
        changes.emplace_back(crtc, kAddFlag);
      } else if (known_modes_.contains(crtc) && known_modes_[crtc] != modes[crtc]) {
        changes.emplace_back(crtc, kSetModeFlag);
      }
    }
    for (const auto& [crtc, uuid] : known_crtcs_) {
      if (!now.contains(crtc)) changes.emplace_back(crtc, kRemoveFlag);
    }
    known_crtcs_ = std::move(now);
    known_modes_ = std::move(modes);
  }

  RRMode crtc_mode_locked(DisplayId crtc) {
    RRMode mode = None;
    XRRScreenResources* resources =
        XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_));
    if (resources == nullptr) return mode;
    if (XRRCrtcInfo* info = XRRGetCrtcInfo(display_, resources, crtc)) {
      mode = info->mode;
      XRRFreeCrtcInfo(info);
    }
    XRRFreeScreenResources(resources);
    (void)x11::sync_and_take_error(display_);
    return mode;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool has_randr_ = false;
  bool has_xi2_ = false;
  int randr_event_base_ = 0;
  int xi_opcode_ = 0;
  std::optional<trov_common::platform::MainQueue::WatchId> watch_;
  std::function<void(DisplayId, std::uint32_t)> reconfiguration_;
  TapCallback tap_callback_;
  bool grabs_on_ = false;
  std::set<int> grabbed_;
  std::map<DisplayId, std::string> known_crtcs_;
  std::map<DisplayId, RRMode> known_modes_;
};

std::unique_ptr<EventTap> X11PrivacyPlatform::create_event_tap(std::uint64_t,
                                                               TapCallback callback) {
  {
    std::lock_guard lock(mutex_);
    if (display_ == nullptr || !has_xi2_) return nullptr;
    tap_callback_ = std::move(callback);
  }
  set_grabs(true);
  return std::make_unique<X11Tap>(shared_from_this());
}

}  // namespace

std::shared_ptr<PrivacyPlatform> make_x11_privacy_platform(const std::string& display_name) {
  auto platform = std::make_shared<X11PrivacyPlatform>(display_name);
  platform->start_watch();
  return platform;
}

std::shared_ptr<PrivacyPlatform> default_privacy_platform() {
  return make_x11_privacy_platform("");
}

}  // namespace macos_privacy
