/*
 * Turns a SimEvent value into a platform event and posts it. simulate_key_release takes the
 * simulation lock, checks that a tap location and an event system are set, and hands the stored
 * source to create_simulated_event, which branches on the variant's alternative. Key events go
 * through a key-code lookup and a flag clean-up, button events first read where the pointer is,
 * and moves and wheel steps go straight to the source. A step that fails returns an empty
 * optional, and then nothing is posted. The settings start out empty, so
 * SetSimulationSettingsForTesting has to run before any event goes out.
 */
#include "libs/quorl/src/macos/simulate/simulate.h"

#include <array>
#include <limits>
#include <mutex>

#include "libs/trov_common/src/log/log.h"

namespace quorl::macos::simulate {
namespace {

namespace ev = trov_common::platform::events;

constexpr char kLogTarget[] = "quorl::macos::simulate";
constexpr std::uint16_t N = 0xFFFF;  // no code

// By variant number 0 to 144.
constexpr std::array<std::uint16_t, 145> kSimKeyCodes = [] {
  std::array<std::uint16_t, 145> t{};
  // Filled with N first because 0 is a real key code (variant 76 maps to it). Variants without a
  // row, such as 22 to 25 and 131 to 144, keep N and yield no code.
  for (auto& v : t) v = N;
  const std::uint16_t rows[][2] = {
      {0, 58},   {1, 61},   {2, 51},   {3, 57},   {4, 59},    {5, 62},    {6, 117},   {7, 125},
      {8, 119},  {9, 53},   {10, 122}, {11, 109}, {12, 103},  {13, 111},  {14, 105},  {15, 107},
      {16, 113}, {17, 106}, {18, 64},  {19, 79},  {20, 80},   {21, 90},   {26, 120},  {27, 99},
      {28, 118}, {29, 96},  {30, 97},  {31, 98},  {32, 100},  {33, 101},  {34, 115},  {35, 123},
      {36, 55},  {37, 54},  {38, 121}, {39, 116}, {40, 36},   {41, 124},  {42, 56},   {43, 60},
      {44, 49},  {45, 48},  {46, 126}, {50, 71},  {51, 50},   {52, 18},   {53, 19},   {54, 20},
      {55, 21},  {56, 23},  {57, 22},  {58, 26},  {59, 28},   {60, 25},   {61, 29},   {62, 27},
      {63, 24},  {64, 12},  {65, 13},  {66, 14},  {67, 15},   {68, 17},   {69, 16},   {70, 32},
      {71, 34},  {72, 31},  {73, 35},  {74, 33},  {75, 30},   {76, 0},    {77, 1},    {78, 2},
      {79, 3},   {80, 5},   {81, 4},   {82, 38},  {83, 40},   {84, 37},   {85, 41},   {86, 39},
      {87, 42},  {88, 10},  {89, 94},  {90, 93},  {92, 6},    {93, 7},    {94, 8},    {95, 9},
      {96, 11},  {97, 45},  {98, 46},  {99, 43},  {100, 47},  {101, 44},  {102, 114}, {103, 76},
      {104, 78}, {105, 69}, {106, 67}, {107, 75}, {108, 65},  {109, 81},  {110, 95},  {111, 82},
      {112, 83}, {113, 84}, {114, 85}, {115, 86}, {116, 87},  {117, 88},  {118, 89},  {119, 91},
      {120, 92}, {121, 72}, {122, 73}, {123, 74}, {124, 104}, {125, 102}, {129, 63},  {130, 110}};
  for (const auto& row : rows) t[row[0]] = row[1];
  return t;
}();

// Text keys lose the numeric-pad flag a layout may have set on them.
bool is_text_key(std::uint16_t code) {
  // Codes 36 and 48 lie inside the 0 to 50 range but are excluded, so they keep the flag; 93 and
  // 94 are text keys above it.
  return (code <= 50 || code == 93 || code == 94) && code != 36 && code != 48;
}

struct Simulation {
  std::mutex mutex;
  SimulationSettings settings;
};

Simulation& simulation() {
  // Allocated once and never deleted, so the mutex stays valid for threads still running while
  // static objects are destroyed at exit.
  static Simulation* const s = new Simulation();
  return *s;
}

std::optional<ev::Event> key_event(const SimKey& key, bool down, ev::EventSource& source) {
  std::optional<std::uint16_t> code;
  if (key.variant == SimKey::kRaw) {
    // Other raw kinds leave the code empty, so the event is refused rather than sent with a code
    // of another numbering.
    if (key.raw_kind == 4) code = key.raw_code;
  } else {
    code = mac_keycode_for_quorl_key(key);
  }
  if (!code) return std::nullopt;
  std::optional<ev::Event> event = source.keyboard_event(*code, down);
  if (!event) return std::nullopt;
  // A press keeps the flags the source put on the event; a release is masked first, and the
  // numeric-pad check below then sees the masked value.
  if (!down) event->flags = release_flags(*code, event->flags);
  if (is_text_key(*code) && (event->flags & ev::kFlagNumericPad) != 0) {
    LOG_DEBUG(kLogTarget, "Clearing NumericPad flag from macOS text key {}", *code);
    event->flags &= ~ev::kFlagNumericPad;
  }
  return event;
}

std::optional<ev::Event> button_event(std::uint32_t button, bool down, ev::EventSource& source,
                                      ev::EventSystem& events) {
  // The second source serves to read the pointer position. The event itself is built from the
  // caller's source, at that position, so the click lands where the pointer already is.
  std::shared_ptr<ev::EventSource> hid = events.create_source(ev::SourceState::kHidSystem);
  if (!hid) return std::nullopt;
  std::optional<ev::Event> blank = hid->blank_event();
  if (!blank) return std::nullopt;
  ev::EventType type;
  if (button == 0) {
    type = down ? ev::EventType::kLeftMouseDown : ev::EventType::kLeftMouseUp;
  } else if (button == 1) {
    type = down ? ev::EventType::kRightMouseDown : ev::EventType::kRightMouseUp;
  } else {
    return std::nullopt;
  }
  return source.mouse_event(type, blank->location, 0);
}

// Checked before narrowing to 32 bits: 2147483648 is refused here, where the cast would turn it
// into a negative scroll.
bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::optional<std::uint16_t> mac_keycode_for_quorl_key(const SimKey& key) {
  // Must precede the table check, since 145 is also the table's size and would be refused there.
  // The code is cut to 16 bits: 0x1003A becomes 0x3A, which is 58.
  if (key.variant == SimKey::kCode) return static_cast<std::uint16_t>(key.code);
  if (key.variant >= kSimKeyCodes.size() || kSimKeyCodes[key.variant] == N) return std::nullopt;
  return kSimKeyCodes[key.variant];
}

// Masks by key group. With flags 0xA00100, code 96 keeps 0x200100, while code 123 keeps 0x100
// because its mask also lacks bit 0x200000. Code 114 loses bit 0x400000 instead, and unlisted
// codes keep their flags unchanged.
std::uint64_t release_flags(std::uint16_t code, std::uint64_t flags) {
  switch (code) {
    case 64:
    case 71:
    case 79:
    case 80:
    case 96:
    case 97:
    case 98:
    case 99:
    case 100:
    case 101:
    case 103:
    case 105:
    case 106:
    case 107:
    case 109:
    case 111:
    case 113:
    case 115:
    case 116:
    case 117:
    case 118:
    case 119:
    case 120:
    case 121:
    case 122:
    case 129:
    case 130:
    case 131:
    case 144:
    case 145:
      return flags & 0x7F0100;
    case 114:
      return flags & 0x3F0100;
    case 123:
    case 124:
    case 125:
    case 126:
      return flags & 0x5F0100;
    default:
      return flags;
  }
}

std::optional<ev::Event> create_simulated_event(const SimEvent& event,
                                                std::shared_ptr<ev::EventSource> source,
                                                ev::EventSystem& events) {
  if (!source) return std::nullopt;
  if (const auto* e = std::get_if<SimKeyPress>(&event)) return key_event(e->key, true, *source);
  if (const auto* e = std::get_if<SimKeyRelease>(&event)) return key_event(e->key, false, *source);
  if (const auto* e = std::get_if<SimButtonPress>(&event)) {
    return button_event(e->button, true, *source, events);
  }
  if (const auto* e = std::get_if<SimButtonRelease>(&event)) {
    return button_event(e->button, false, *source, events);
  }
  if (const auto* e = std::get_if<SimMouseMove>(&event)) {
    return source->mouse_event(ev::EventType::kMouseMoved, ev::Point{e->x, e->y}, 0);
  }
  // The other five alternatives are handled above, so std::get finds a SimWheel. A new alternative
  // in SimEvent needs its own branch, or this throws std::bad_variant_access.
  const auto& wheel = std::get<SimWheel>(event);
  // One delta out of range drops the whole event, even if the other fits.
  if (!fits_i32(wheel.delta_y) || !fits_i32(wheel.delta_x)) return std::nullopt;
  return source->scroll_event(static_cast<std::int32_t>(wheel.delta_y),
                              static_cast<std::int32_t>(wheel.delta_x));
}

void simulate_key_release(const SimEvent& event) {
  Simulation& s = simulation();
  std::lock_guard lock(s.mutex);
  // A null source needs no test here, as create_simulated_event returns nothing for it.
  if (!s.settings.location || !s.settings.events) return;
  std::optional<ev::Event> made =
      create_simulated_event(event, s.settings.source, *s.settings.events);
  // A failure is a SimulateError nobody reads.
  if (made) s.settings.events->post(*s.settings.location, *made);
}

void SetSimulationSettingsForTesting(SimulationSettings settings) {
  Simulation& s = simulation();
  // Replaces all three settings under the lock, so a concurrent simulate_key_release sees the old
  // set or the new one, never a mixture.
  std::lock_guard lock(s.mutex);
  s.settings = std::move(settings);
}

}  // namespace quorl::macos::simulate
