// Privacy mode through the X11 stand-in, against a private Xvfb: gamma blackout, grabs of the
// physical devices, and XTest input passing.
#include <gtest/gtest.h>  // before Xlib, whose macros would clash with it

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "libs/trov_common/src/platform/main_queue.h"
#include "native/macos_privacy/mac_privacy.h"
#include "native/macos_privacy/privacy_platform_x11.h"
#include "tests/peers/xvfb_server.h"

namespace macos_privacy {
namespace {

using namespace std::chrono_literals;
using corvend_remote::testing::XvfbServer;
using Ramps = std::map<RRCrtc, std::vector<unsigned short>>;

// Each test gets its own X server, with known gamma ramps and a focused window set up through d_.
// The platform under test is given only the display name, so the tests judge privacy mode as
// another client sees it: ramps() reads the gamma back, and window_got() tells whether keys still
// arrive.
class X11PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    server_ = std::make_unique<XvfbServer>();
    ASSERT_FALSE(server_->display_name().empty()) << "Xvfb did not start";
    d_ = XOpenDisplay(server_->display_name().c_str());
    ASSERT_NE(d_, nullptr);
    set_known_ramps();
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 200, 0, 0, 0x336699);
    XSelectInput(d_, window_, KeyPressMask | KeyReleaseMask);
    XMapWindow(d_, window_);
    XSync(d_, False);
    // X answers BadMatch when focus goes to a window that is not viewable, so mapping comes first.
    // Key events follow the focus; without it window_got() could miss every key.
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  void TearDown() override {
    // Runs even when SetUp skipped or failed, hence the null checks. The mode and the platform are
    // set through free functions and would outlast the fixture, so they are reset here, while
    // server_ is still up.
    if (server_ && !server_->display_name().empty()) {
      MacSetPrivacyMode(false);
      SetPrivacyPlatformForTesting(nullptr);
    }
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  void use_platform() {
    SetPrivacyPlatformForTesting(make_x11_privacy_platform(server_->display_name()));
  }

  // Every CRTC of every screen.
  std::vector<RRCrtc> crtcs() {
    std::vector<RRCrtc> out;
    for (int s = 0; s < ScreenCount(d_); ++s) {
      XRRScreenResources* r = XRRGetScreenResourcesCurrent(d_, RootWindow(d_, s));
      for (int i = 0; i < r->ncrtc; ++i) out.push_back(r->crtcs[i]);
      XRRFreeScreenResources(r);
    }
    return out;
  }
  void set_known_ramps() {
    for (RRCrtc crtc : crtcs()) {
      const int size = XRRGetCrtcGammaSize(d_, crtc);
      XRRCrtcGamma* g = XRRAllocGamma(size);
      for (int i = 0; i < size; ++i) {
        // Three different slopes make a swapped channel show up in the comparison. With 256
        // entries the top values are 51000, 45900 and 40800, all within 16 bits; red would wrap
        // from entry 328 on (65600).
        g->red[i] = static_cast<unsigned short>(i * 200);
        g->green[i] = static_cast<unsigned short>(i * 180);
        g->blue[i] = static_cast<unsigned short>(i * 160);
      }
      XRRSetCrtcGamma(d_, crtc, g);
      XRRFreeGamma(g);
    }
    XSync(d_, False);
    // Read back from the server, so the later comparison is with what it stored, not with what was
    // asked for.
    known_ = ramps();
  }
  Ramps ramps() {
    Ramps out;
    for (RRCrtc crtc : crtcs()) {
      XRRCrtcGamma* g = XRRGetCrtcGamma(d_, crtc);
      std::vector<unsigned short>& v = out[crtc];
      for (int i = 0; i < g->size; ++i) {
        v.push_back(g->red[i]);
        v.push_back(g->green[i]);
        v.push_back(g->blue[i]);
      }
      XRRFreeGamma(g);
    }
    return out;
  }
  bool all_dark() {
    // With no CRTC at all the result would be true, so the test checks their number first.
    for (const auto& [crtc, values] : ramps()) {
      for (unsigned short v : values) {
        if (v != 0) return false;
      }
    }
    return true;
  }
  std::string root_image() {
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), 0, 0, 64, 64, AllPlanes, ZPixmap);
    std::string bytes(image->data, static_cast<std::size_t>(image->bytes_per_line * image->height));
    XDestroyImage(image);
    return bytes;
  }
  int device_id(const char* name) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d_, XIAllDevices, &count);
    int id = -1;
    for (int i = 0; i < count; ++i) {
      if (std::string_view(devices[i].name) == name) id = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    return id;
  }
  // A key press and release of X key `code` from the server's keyboard device ("hardware").
  void device_key(unsigned int code) {
    XDevice* device = XOpenDevice(d_, static_cast<XID>(device_id("Xvfb keyboard")));
    ASSERT_NE(device, nullptr);
    XTestFakeDeviceKeyEvent(d_, device, code, True, nullptr, 0, CurrentTime);
    XTestFakeDeviceKeyEvent(d_, device, code, False, nullptr, 0, CurrentTime);
    XCloseDevice(d_, device);
    XSync(d_, False);
  }
  // The same through XTest's own keyboard, as injected input arrives.
  void xtest_key(unsigned int code) {
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    XSync(d_, False);
  }
  // Whether a press of `code` reaches the test window within a short while.
  bool window_got(unsigned int code) {
    const auto limit = std::chrono::steady_clock::now() + 300ms;
    bool got = false;
    while (std::chrono::steady_clock::now() < limit) {
      serve(10ms);
      XEvent e;
      while (XCheckWindowEvent(d_, window_, KeyPressMask | KeyReleaseMask, &e)) {
        // The loop goes on after a match to empty the queue of releases and older keys, so a later
        // call does not meet them.
        if (e.type == KeyPress && e.xkey.keycode == code) got = true;
      }
      if (got) return true;
    }
    return false;
  }
  // Lets the main queue (the platform's X events) run for `time`.
  void serve(std::chrono::milliseconds time) {
    const auto serving = trov_common::platform::main_queue().serve_on(loop_);
    loop_.run_for(time);
    // run_for() leaves the context stopped once it runs out of work, and the next run_for() would
    // then return at once.
    loop_.restart();
  }

  std::unique_ptr<XvfbServer> server_;
  Display* d_ = nullptr;
  Window window_ = 0;
  Ramps known_;
  boost::asio::io_context loop_;
};

TEST_F(X11PrivacyTest, OnDarkensEveryScreenAndBlocksOnlyHardwareInput) {
  use_platform();
  ASSERT_EQ(crtcs().size(), 2u);
  (void)window_got(0);  // drains what mapping the window produced
  // Shows first that device keys do arrive, or the blocked keys below would prove nothing. Each
  // step has its own key code, so a late event from one cannot pass for another.
  device_key(38);
  ASSERT_TRUE(window_got(38)) << "the test window does not receive device input";
  const std::string image = root_image();

  ASSERT_TRUE(MacSetPrivacyMode(true));
  EXPECT_TRUE(all_dark());
  // Gamma acts on the way to the display, not in the framebuffer, so a capture still shows the
  // normal picture.
  EXPECT_EQ(root_image(), image);
  device_key(39);
  EXPECT_FALSE(window_got(39));
  xtest_key(40);
  EXPECT_TRUE(window_got(40));

  // Another client floats the keyboard and attaches it again: it is grabbed again.
  const int keyboard = device_id("Xvfb keyboard");
  XIDetachSlaveInfo detach{XIDetachSlave, keyboard};
  XIChangeHierarchy(d_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&detach), 1);
  XSync(d_, False);
  // A floating keyboard sends nothing through the core keyboard, so it must be attached again
  // before a blocked key means anything.
  XIAttachSlaveInfo attach{XIAttachSlave, keyboard, device_id("Virtual core keyboard")};
  XIChangeHierarchy(d_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1);
  XSync(d_, False);
  serve(200ms);
  device_key(41);
  EXPECT_FALSE(window_got(41));

  ASSERT_TRUE(MacSetPrivacyMode(false));
  EXPECT_EQ(ramps(), known_);
  device_key(42);
  EXPECT_TRUE(window_got(42));
}

TEST_F(X11PrivacyTest, AChildKilledWhileOnGivesInputBack) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The parent sets no platform of its own, so the grabs tested here are the child's. The child
  // must leave d_ alone, since both processes share that socket after the fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child is single-threaded, so it is its own main thread.
    SetPrivacyPlatformForTesting(make_x11_privacy_platform(server_->display_name()));
    const char answer = MacSetPrivacyMode(true) ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  // Blocks until the child has tried to turn the mode on, so the key below cannot come too early.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  device_key(43);
  EXPECT_FALSE(window_got(43));
  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped, the kernel has closed its X connection, and the server drops a
  // client's grabs with its connection.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  device_key(44);
  EXPECT_TRUE(window_got(44));
  ::close(ready[0]);
  ::close(ready[1]);
}

// Needs no fixture, so it runs without Xvfb too. Turning off must succeed even though turning on
// failed.
TEST(X11NoServerTest, WithoutADisplayTurnOnFailsAndOffSucceeds) {
  SetPrivacyPlatformForTesting(make_x11_privacy_platform(":9998"));
  EXPECT_FALSE(MacSetPrivacyMode(true));
  EXPECT_TRUE(MacSetPrivacyMode(false));
  SetPrivacyPlatformForTesting(nullptr);
}

}  // namespace
}  // namespace macos_privacy
