#pragma once

// Input events as the platform's event services see them: keyboard, mouse and scroll events
// made from an event source, their flags and integer fields, and posting at a tap location.
// Events are plain values; sources and the event system say which threads may use them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace trov_common::platform::events {

// Event types (the numbering of the platform's event types).
enum class EventType : std::uint32_t {
  kNull = 0,
  kLeftMouseDown = 1,
  kLeftMouseUp = 2,
  kRightMouseDown = 3,
  kRightMouseUp = 4,
  kMouseMoved = 5,
  kLeftMouseDragged = 6,
  kRightMouseDragged = 7,
  kKeyDown = 10,
  kKeyUp = 11,
  kFlagsChanged = 12,
  kScrollWheel = 22,
  kOtherMouseDown = 25,
  kOtherMouseUp = 26,
  kOtherMouseDragged = 27,
  kTapDisabledByTimeout = 0xFFFFFFFE,
  kTapDisabledByUserInput = 0xFFFFFFFF,
};

// Integer fields read and written here.
inline constexpr std::uint32_t kFieldSourceUserData = 42;
inline constexpr std::uint32_t kFieldSourceStateId = 45;

// Event-source states.
enum class SourceState : std::int32_t { kCombinedSession = 0, kHidSystem = 1 };

// Flag bits.
inline constexpr std::uint64_t kFlagNumericPad = 0x200000;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Event {
  EventType type = EventType::kNull;
  std::uint64_t flags = 0;
  std::uint16_t key_code = 0;  // keyboard events
  Point location;              // mouse events; the pointer location for a blank event
  std::uint32_t mouse_button = 0;
  std::int32_t wheel1 = 0;  // scroll events, pixel units
  std::int32_t wheel2 = 0;
  std::map<std::uint32_t, std::int64_t> fields;

  std::int64_t integer_field(std::uint32_t field) const {
    auto it = fields.find(field);
    return it == fields.end() ? 0 : it->second;
  }
};

// Makes events; none when the platform refuses.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual std::optional<Event> keyboard_event(std::uint16_t key_code, bool key_down) = 0;
  virtual std::optional<Event> mouse_event(EventType type, Point location,
                                           std::uint32_t button) = 0;
  // A scroll event in pixel units with two wheels.
  virtual std::optional<Event> scroll_event(std::int32_t wheel1, std::int32_t wheel2) = 0;
  // An empty event whose location is the pointer's.
  virtual std::optional<Event> blank_event() = 0;
};

// Where posted events enter the system.
enum class TapLocation : std::uint32_t { kHid = 0, kSession = 1, kAnnotatedSession = 2 };

class EventSystem {
 public:
  virtual ~EventSystem() = default;
  // A new event source of `state`; none when it cannot be made.
  virtual std::shared_ptr<EventSource> create_source(SourceState state) = 0;
  virtual void post(TapLocation location, const Event& event) = 0;
};

}  // namespace trov_common::platform::events
