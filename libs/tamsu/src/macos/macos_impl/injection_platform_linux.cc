// Stands in for CoreGraphics event sources and posting, and for the text input sources, with
// X11: events are posted through XTest (macOS key codes become the X key codes of the keys at
// the same place on an ANSI keyboard), the pointer location is XQueryPointer, a layout is the
// display's XKB map (id: its symbols name; a key types the level-0 keysym of its X key). Flags
// and integer fields have no X counterpart and are not sent. No double-click interval.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <mutex>

#include "libs/tamsu/src/macos/macos_impl/injection_platform_x11.h"
#include "libs/trov_common/src/platform/x11/x_errors.h"

namespace tamsu::macos::macos_impl {
namespace {

namespace ev = trov_common::platform::events;
namespace x11 = trov_common::platform::x11;

// macOS key code -> evdev-based X key code (0: none).
constexpr std::array<std::uint8_t, 128> kMacToX = [] {
  // Zero can mark a missing key because X key codes start at 8. Row {0, 38} says that macOS code 0
  // is X key 38; macOS code 52 has no row and stays 0.
  std::array<std::uint8_t, 128> t{};
  const std::uint8_t rows[][2] = {
      {0, 38},    {1, 39},    {2, 40},    {3, 41},    {4, 43},   {5, 42},    {6, 52},    {7, 53},
      {8, 54},    {9, 55},    {10, 94},   {11, 56},   {12, 24},  {13, 25},   {14, 26},   {15, 27},
      {16, 29},   {17, 28},   {18, 10},   {19, 11},   {20, 12},  {21, 13},   {22, 15},   {23, 14},
      {24, 21},   {25, 18},   {26, 16},   {27, 20},   {28, 17},  {29, 19},   {30, 35},   {31, 32},
      {32, 30},   {33, 34},   {34, 31},   {35, 33},   {36, 36},  {37, 46},   {38, 44},   {39, 48},
      {40, 45},   {41, 47},   {42, 51},   {43, 59},   {44, 61},  {45, 57},   {46, 58},   {47, 60},
      {48, 23},   {49, 65},   {50, 49},   {51, 22},   {53, 9},   {54, 134},  {55, 133},  {56, 50},
      {57, 66},   {58, 64},   {59, 37},   {60, 62},   {61, 108}, {62, 105},  {65, 91},   {67, 63},
      {69, 86},   {71, 77},   {72, 123},  {73, 122},  {74, 121}, {75, 106},  {76, 104},  {78, 82},
      {81, 125},  {82, 90},   {83, 87},   {84, 88},   {85, 89},  {86, 83},   {87, 84},   {88, 85},
      {89, 79},   {91, 80},   {92, 81},   {96, 71},   {97, 72},  {98, 73},   {99, 69},   {100, 74},
      {101, 75},  {103, 95},  {105, 107}, {109, 76},  {111, 96}, {113, 127}, {114, 118}, {115, 110},
      {116, 112}, {117, 119}, {118, 70},  {119, 115}, {120, 68}, {121, 117}, {122, 67},  {123, 113},
      {124, 114}, {125, 116}, {126, 111}};
  for (const auto& row : rows) t[row[0]] = row[1];
  return t;
}();

// A layout read once from the server: what each macOS key code types at level 0.
class XkbLayout : public KeyLayout {
 public:
  // Indexed by macOS key code. A key the server does not have, or one that types no character,
  // keeps an empty string, which build_char_keycode_map skips.
  std::array<std::u16string, 128> units;
  // The texts were read in advance and do not depend on earlier keys, so the dead-key state is
  // left untouched.
  std::u16string translate(std::uint16_t key_code, std::uint32_t&) const override {
    return key_code < units.size() ? units[key_code] : std::u16string();
  }
};

// Zero, which xkb_keysym_to_utf32 returns for keysyms without a character, gives an empty text.
// Above 0xFFFF the result is a surrogate pair: U+1F600 less 0x10000 is 0xF600, which splits into
// 0xD83D and 0xDE00.
std::u16string utf16_of(char32_t c) {
  if (c == 0) return {};
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

// Owns the display connection that sources, the event system and the layout reader share; it
// closes when the last of them is gone. The display pointer and XTest flag are fixed after
// construction and are read without the mutex, while the users below hold it around their X calls.
class X11Connection {
 public:
  explicit X11Connection(const std::string& name) {
    x11::init_x_errors();
    // A null name makes Xlib use the DISPLAY variable. If opening fails the object stays usable
    // with a null display, which its users test for.
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display_ == nullptr) return;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    has_xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0;
  }
  ~X11Connection() {
    if (display_ == nullptr) return;
    // Needs the display pointer, so it comes before XCloseDisplay invalidates it.
    x11::forget_x_errors(display_);
    XCloseDisplay(display_);
  }
  Display* display() const { return display_; }
  bool has_xtest() const { return has_xtest_; }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  Display* display_ = nullptr;
  bool has_xtest_ = false;
};

// Fills in event values in memory; blank_event is the one method that asks the server.
// create_source makes these objects only on an open display with XTest, which is why blank_event
// does not test the pointer.
class X11EventSource : public ev::EventSource {
 public:
  explicit X11EventSource(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  std::optional<ev::Event> keyboard_event(std::uint16_t key_code, bool key_down) override {
    ev::Event e;
    e.type = key_down ? ev::EventType::kKeyDown : ev::EventType::kKeyUp;
    // Still the macOS code; post translates it to an X key code at the moment of sending.
    e.key_code = key_code;
    return e;
  }
  std::optional<ev::Event> mouse_event(ev::EventType type, ev::Point location,
                                       std::uint32_t button) override {
    ev::Event e;
    e.type = type;
    e.location = location;
    e.mouse_button = button;
    return e;
  }
  std::optional<ev::Event> scroll_event(std::int32_t wheel1, std::int32_t wheel2) override {
    ev::Event e;
    e.type = ev::EventType::kScrollWheel;
    e.wheel1 = wheel1;
    e.wheel2 = wheel2;
    return e;
  }
  std::optional<ev::Event> blank_event() override {
    std::lock_guard lock(connection_->mutex());
    Display* d = connection_->display();
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // XQueryPointer returns False when the pointer is on another screen than this root window. The
    // caller then gets no event rather than a false position of 0, 0.
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &x, &y, &mask)) {
      return std::nullopt;
    }
    ev::Event e;
    e.location = ev::Point{static_cast<double>(root_x), static_cast<double>(root_y)};
    return e;
  }

 private:
  std::shared_ptr<X11Connection> connection_;
};

class X11EventSystem : public ev::EventSystem {
 public:
  explicit X11EventSystem(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  // The requested state makes no difference here: a HID source and a combined-session source are
  // alike and share one connection.
  std::shared_ptr<ev::EventSource> create_source(ev::SourceState) override {
    if (connection_->display() == nullptr || !connection_->has_xtest()) return nullptr;
    return std::make_shared<X11EventSource>(connection_);
  }
  // Sends one event to the server, whatever tap is named. Without a display or XTest it returns
  // silently, so callers cannot tell that nothing was sent. The location counts for motion only;
  // button events act where the pointer is.
  void post(ev::TapLocation, const ev::Event& e) override {
    Display* d = connection_->display();
    if (d == nullptr || !connection_->has_xtest()) return;
    std::lock_guard lock(connection_->mutex());
    switch (e.type) {
      case ev::EventType::kKeyDown:
      case ev::EventType::kKeyUp:
        // A macOS code without an X counterpart sends nothing, as 0 is not a key XTest could
        // press.
        if (const auto code = x_keycode_for_mac(e.key_code)) {
          XTestFakeKeyEvent(d, *code, e.type == ev::EventType::kKeyDown, CurrentTime);
        }
        break;
      case ev::EventType::kLeftMouseDown:
      case ev::EventType::kLeftMouseUp:
        // X numbers the left button 1 and the right button 3; 2 is the middle one.
        XTestFakeButtonEvent(d, 1, e.type == ev::EventType::kLeftMouseDown, CurrentTime);
        break;
      case ev::EventType::kRightMouseDown:
      case ev::EventType::kRightMouseUp:
        XTestFakeButtonEvent(d, 3, e.type == ev::EventType::kRightMouseDown, CurrentTime);
        break;
      case ev::EventType::kMouseMoved:
        // Screen -1 means the screen the pointer is on. The casts drop the fraction, so 10.9
        // becomes 10.
        XTestFakeMotionEvent(d, -1, static_cast<int>(e.location.x), static_cast<int>(e.location.y),
                             CurrentTime);
        break;
      case ev::EventType::kScrollWheel:
        if (e.wheel1 != 0) {
          // X reports a wheel step as a click of button 4 (up) or 5 (down), hence the press and
          // release pair. The sign of wheel1 picks the button: -2 selects 5.
          const unsigned int button = e.wheel1 > 0 ? 4 : 5;
          XTestFakeButtonEvent(d, button, True, CurrentTime);
          XTestFakeButtonEvent(d, button, False, CurrentTime);
        }
        break;
      default:
        break;
    }
    (void)x11::sync_and_take_error(d);
  }

 private:
  std::shared_ptr<X11Connection> connection_;
};

class X11InputSources : public InputSources {
 public:
  explicit X11InputSources(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  // Reads the server's map afresh on each call, so a layout switch shows in the next result. The
  // texts are copied out, and the returned layout needs no connection.
  std::optional<InputSource> current_keyboard() override {
    Display* d = connection_->display();
    if (d == nullptr) return std::nullopt;
    std::lock_guard lock(connection_->mutex());
    XkbDescPtr xkb = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (xkb == nullptr) return std::nullopt;
    InputSource source;
    // Failing to get the name leaves the id empty but keeps the layout. layout_keycode_for_char
    // then finds the id unusable and falls back to the ANSI table.
    if (XkbGetNames(d, XkbSymbolsNameMask, xkb) == Success && xkb->names != nullptr &&
        xkb->names->symbols != None) {
      if (char* name = XGetAtomName(d, xkb->names->symbols)) {
        source.id = std::string(name);
        XFree(name);
      }
    }
    auto layout = std::make_shared<XkbLayout>();
    for (std::size_t mac = 0; mac < kMacToX.size(); ++mac) {
      const int code = kMacToX[mac];
      // The map holds entries just for the server's own key range, so a code outside it must not
      // be used as an index.
      if (code == 0 || code < xkb->min_key_code || code > xkb->max_key_code) continue;
      // A key with no groups or no levels has no symbol to read at group 0, level 0.
      if (XkbKeyNumGroups(xkb, code) == 0 || XkbKeyGroupWidth(xkb, code, 0) == 0) continue;
      const KeySym sym = XkbKeySymEntry(xkb, code, 0, 0);
      layout->units[mac] = utf16_of(xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)));
    }
    // True frees the whole description along with its parts, so nothing may point into xkb after
    // this.
    XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
    source.layout = std::move(layout);
    return source;
  }
  // With no second or third source, a failed current_keyboard sends the lookup to the ANSI table.
  std::optional<InputSource> current_keyboard_layout() override { return std::nullopt; }
  std::optional<InputSource> current_ascii_capable_layout() override { return std::nullopt; }

 private:
  std::shared_ptr<X11Connection> connection_;
};

class X11InjectionPlatform : public InjectionPlatform {
 public:
  explicit X11InjectionPlatform(const std::string& name)
      : connection_(std::make_shared<X11Connection>(name)),
        events_(connection_),
        sources_(connection_) {}
  ev::EventSystem& events() override { return events_; }
  InputSources& input_sources() override { return sources_; }
  std::optional<double> double_click_interval() override { return std::nullopt; }

 private:
  // Declared first because members are initialised in declaration order and the two below copy
  // this pointer.
  std::shared_ptr<X11Connection> connection_;
  X11EventSystem events_;
  X11InputSources sources_;
};

}  // namespace

// Code 0 gives 38; 52, which has no row, and 128 or more give none.
std::optional<std::uint8_t> x_keycode_for_mac(std::uint16_t mac_code) {
  if (mac_code >= kMacToX.size() || kMacToX[mac_code] == 0) return std::nullopt;
  return kMacToX[mac_code];
}

std::shared_ptr<InjectionPlatform> make_x11_injection_platform(const std::string& display_name) {
  return std::make_shared<X11InjectionPlatform>(display_name);
}

std::shared_ptr<InjectionPlatform> default_injection_platform() {
  return make_x11_injection_platform("");
}

}  // namespace tamsu::macos::macos_impl
