// The X11 stand-in of layouts and posting, against a private Xvfb.
// gtest before Xlib, whose macros (None, Bool...) would clash with it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "libs/tamsu/src/macos/macos_impl/injection_platform_x11.h"
#include "libs/tamsu/src/macos/macos_impl/input_injector.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/peers/xvfb_server.h"

namespace tamsu::macos::macos_impl {
namespace {

using corvend_remote::testing::XvfbServer;
namespace ev = trov_common::platform::events;

// Each test gets its own X server, so a layout change in one test can't reach another or the
// display of the person running it.
class X11InjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing Xvfb skips the test, while one that is installed and doesn't start fails it.
    if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    server_ = std::make_unique<XvfbServer>();
    ASSERT_FALSE(server_->display_name().empty()) << "Xvfb did not start";
    platform_ = make_x11_injection_platform(server_->display_name());
  }

  // Runs setxkbmap with `layout` on the test display.
  void set_layout(const std::string& layout) {
    std::vector<std::string> args{"setxkbmap", "-display", server_->display_name(), layout};
    // The pointers lead into the strings of `args`, which must not change or go away before the
    // spawn. posix_spawnp needs the closing null pointer to find the end.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, argv.data(), environ), 0)
        << "setxkbmap is missing (package x11-xkb-utils)";
    int status = 0;
    // Waits for the exit, so the new layout is in force before the caller builds an injector.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Declared before the platform and so destroyed after it: the server outlives the platform's use
  // of the display.
  std::unique_ptr<XvfbServer> server_;
  std::shared_ptr<InjectionPlatform> platform_;
  trov_common::log::CaptureForTesting capture_;
};

TEST_F(X11InjectionTest, TheAnsiTableMatchesTheUsLayout) {
  InputInjector injector(platform_);
  ASSERT_NE(injector.event_source, nullptr);
  for (char32_t ch = 39; ch <= 122; ++ch) {
    const std::uint16_t expected = ansi_keycode_table()[ch - 39];
    // Characters without a code in the table are not compared, because the layout may well type
    // them.
    if (expected == kNoKeyCode) continue;
    EXPECT_EQ(layout_keycode_for_char(injector, ch), expected) << static_cast<char>(ch);
  }
  // Digits and a few punctuation marks are answered before the layout is read.
  EXPECT_EQ(capture_.count("Create keyboard map for pc+us+inet(evdev)"), 1u);
  EXPECT_EQ(injector.layout_cache.size(), 1u);
}

TEST_F(X11InjectionTest, AGermanLayoutSwapsYAndZ) {
  set_layout("de");
  InputInjector injector(platform_);
  // The reverse of the US codes, where y is 16 and z is 6.
  EXPECT_EQ(layout_keycode_for_char(injector, U'y'), 6);
  EXPECT_EQ(layout_keycode_for_char(injector, U'z'), 16);
  EXPECT_EQ(layout_keycode_for_char(injector, U'\u00f6'), 41);  // the key beside l
  ASSERT_EQ(injector.layout_cache.size(), 1u);
  EXPECT_NE(injector.layout_cache.begin()->first.find("de"), std::string::npos);
}

TEST_F(X11InjectionTest, PostedKeysReachTheFocusedWindowAsTheSameKey) {
  Display* d = XOpenDisplay(server_->display_name().c_str());
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask);
  XMapWindow(d, w);
  // The window must be viewable before it is given the focus, or X answers with a BadMatch error,
  // so the map request is flushed first. The second sync makes sure the focus has moved before any
  // key is posted.
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);

  InputInjector injector(platform_);
  for (bool down : {true, false}) {
    auto event = injector.event_source->keyboard_event(0, down);  // 'a'
    ASSERT_TRUE(event);
    // Goes through the same posting call for press and release, so both halves have to arrive at
    // the window.
    post_marked_key_event(platform_->events(), 0, false, *event, 0);
  }
  XEvent got{};
  bool pressed = false, released = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls without blocking, so an event that never arrives ends in a failed check after two
  // seconds and not in a hang.
  while (!(pressed && released) && std::chrono::steady_clock::now() < limit) {
    if (XCheckWindowEvent(d, w, KeyPressMask | KeyReleaseMask, &got)) {
      // X numbers its keys differently: macOS code 0 has to arrive as X keycode 38, the key that
      // types a.
      EXPECT_EQ(got.xkey.keycode, 38u);
      (got.type == KeyPress ? pressed : released) = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(released);
  // The pointer location comes from the server.
  auto blank = platform_->events().create_source(ev::SourceState::kHidSystem)->blank_event();
  ASSERT_TRUE(blank);
  EXPECT_GE(blank->location.x, 0);
  XCloseDisplay(d);
}

// No source can be created on a display that nobody serves, but the injector is still built and
// characters still resolve through the ANSI table, where z is 6.
TEST(X11NoDisplayTest, WithoutAServerThereIsNoSourceAndTheTableAnswers) {
  auto platform = make_x11_injection_platform(":9999");
  InputInjector injector(platform);
  EXPECT_EQ(injector.event_source, nullptr);
  EXPECT_EQ(layout_keycode_for_char(injector, U'z'), 6);
}

}  // namespace
}  // namespace tamsu::macos::macos_impl
