// Round trip of an XTest key press to a focused window on a private Xvfb, with privacy mode
// off and on: the grabs of the physical devices must not slow injected input down.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <memory>

#include "native/macos_privacy/mac_privacy.h"
#include "native/macos_privacy/privacy_platform_x11.h"
#include "tests/peers/xvfb_server.h"

namespace {

using corvend_remote::testing::XvfbServer;

// A null display is the sign that setup stopped early. The constructor does not throw, and
// round_trip checks the pointer before it uses anything else.
struct Session {
  std::unique_ptr<XvfbServer> server = std::make_unique<XvfbServer>();
  Display* display = nullptr;
  Window window = 0;

  Session() {
    if (server->display_name().empty()) return;
    display = XOpenDisplay(server->display_name().c_str());
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask);
    // X refuses to focus a window that is not viewable, so mapping has to come before
    // XSetInputFocus.
    XMapWindow(display, window);
    XSync(display, False);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    // Installed before any call of MacSetPrivacyMode, so that switching the mode acts on the
    // private server and not on the desktop of whoever runs this.
    macos_privacy::SetPrivacyPlatformForTesting(
        macos_privacy::make_x11_privacy_platform(server->display_name()));
  }
  ~Session() {
    // The mode is switched off while the X11 platform is still installed, and only then is the
    // platform dropped. The server is a member, so it outlives the connection closed here.
    MacSetPrivacyMode(false);
    macos_privacy::SetPrivacyPlatformForTesting(nullptr);
    if (display != nullptr) XCloseDisplay(display);
  }
};

Session& session() {
  // Built on first use and shared by both benchmarks and their repetitions, so starting Xvfb stays
  // out of the timed loop.
  static Session* const s = new Session();
  return *s;
}

void round_trip(benchmark::State& state, bool privacy) {
  Session& s = session();
  if (s.display == nullptr) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  if (MacSetPrivacyMode(privacy) != true) {
    state.SkipWithError("privacy mode could not be switched");
    return;
  }
  for (auto _ : state) {
    // One iteration is a press and a release, hence two round trips, and the key is not left down
    // for the next one.
    for (Bool down : {True, False}) {
      XTestFakeKeyEvent(s.display, 38, down, CurrentTime);
      XFlush(s.display);
      XEvent event;
      // Blocks until the server has delivered the event to the focused window. This wait is the
      // round trip being timed.
      XWindowEvent(s.display, s.window, down ? KeyPressMask : KeyReleaseMask, &event);
    }
  }
  MacSetPrivacyMode(false);
}

void BM_XTestKeyRoundTripPrivacyOff(benchmark::State& state) { round_trip(state, false); }
void BM_XTestKeyRoundTripPrivacyOn(benchmark::State& state) { round_trip(state, true); }

BENCHMARK(BM_XTestKeyRoundTripPrivacyOff)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_XTestKeyRoundTripPrivacyOn)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
