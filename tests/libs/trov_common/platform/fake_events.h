/*
 * Hands the same source object to each caller, so a test can change its fields at any point and
 * shape the events made afterwards. Code under test takes a source, builds events from it and
 * posts them, and the test then reads back the list with the tap location of each.
 */
#pragma once

// A recording event system for tests: sources make plain events with preset flags and pointer
// location, posted events are kept in order. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "libs/trov_common/src/platform/events.h"

namespace trov_common::platform::events {

class FakeEventSource : public EventSource {
 public:
  std::uint64_t initial_flags = 0;
  Point pointer{12, 34};
  // Makes all four factory methods return nullopt, to exercise a caller's failure path.
  bool fail = false;

  std::optional<Event> keyboard_event(std::uint16_t key_code, bool key_down) override {
    if (fail) return std::nullopt;
    Event e;
    e.type = key_down ? EventType::kKeyDown : EventType::kKeyUp;
    e.key_code = key_code;
    // Only keyboard events get the preset flags; the other kinds keep the defaults of Event.
    e.flags = initial_flags;
    return e;
  }
  std::optional<Event> mouse_event(EventType type, Point location, std::uint32_t button) override {
    if (fail) return std::nullopt;
    Event e;
    e.type = type;
    e.location = location;
    e.mouse_button = button;
    return e;
  }
  std::optional<Event> scroll_event(std::int32_t wheel1, std::int32_t wheel2) override {
    if (fail) return std::nullopt;
    Event e;
    e.type = EventType::kScrollWheel;
    e.wheel1 = wheel1;
    e.wheel2 = wheel2;
    return e;
  }
  std::optional<Event> blank_event() override {
    if (fail) return std::nullopt;
    Event e;
    // The type stays at its default; only the location is filled in, (12, 34) unless a test moves
    // the pointer.
    e.location = pointer;
    return e;
  }
};

class RecordingEventSystem : public EventSystem {
 public:
  std::shared_ptr<FakeEventSource> source = std::make_shared<FakeEventSource>();
  bool refuse_sources = false;

  // The requested state is ignored. Ownership is shared with `source`, so the test and the caller
  // hold one object.
  std::shared_ptr<EventSource> create_source(SourceState) override {
    if (refuse_sources) return nullptr;
    return source;
  }
  void post(TapLocation location, const Event& event) override {
    std::lock_guard lock(mutex_);
    posted_.emplace_back(location, event);
  }
  // Returns a copy made under the lock, so the result stays stable while other threads go on
  // posting.
  std::vector<std::pair<TapLocation, Event>> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<TapLocation, Event>> posted_;
};

}  // namespace trov_common::platform::events
