/*
 * Holds the process-wide logger and passes records to the installed sink and, in tests, to a
 * capture. A caller first asks enabled(), which refuses most verbose records through one atomic
 * level before it takes a lock; dispatch() then hands the record to the sinks. Installing a logger
 * or changing the capture takes the lock exclusively and refreshes that atomic, while logging
 * takes it shared. A second mutex serialises the sink calls themselves.
 */
#include "libs/trov_common/src/log/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace trov_common::log {
namespace {

struct Logger {
  std::shared_mutex lock;
  bool installed = false;
  Filter filter;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Sink> capture;
  std::mutex write_lock;  // one record at a time reaches the sinks
};

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: threads may log at exit
  return *instance;
}

// Fast path: the most verbose level any sink accepts.
std::atomic<std::uint8_t> g_max_level{0};

// Reads the guarded fields, so callers hold the logger's lock exclusively. A capture raises the
// level to Trace because it takes records the filter would refuse.
void refresh_max_level(Logger& l) {
  Level max = Level::Off;
  if (l.installed) max = l.filter.max_level();
  if (l.capture) max = Level::Trace;
  g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

Level Filter::level_for(std::string_view target) const noexcept {
  Level level = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const Directive& d : directives) {
    if (d.target_prefix.empty()) continue;
    // Prefixes are compared as plain text, so "web" also matches "webrtc". With webrtc=warn and
    // webrtc::ice=error, the target "webrtc::ice::x" gets Error whatever the order; between equal
    // lengths the later directive wins.
    if (target.substr(0, d.target_prefix.size()) == d.target_prefix &&
        (!matched || d.target_prefix.size() >= best)) {
      best = d.target_prefix.size();
      level = d.level;
      matched = true;
    }
  }
  return level;
}

Level Filter::max_level() const noexcept {
  // An upper bound over all targets: a single Trace directive lets Trace records past the fast
  // path, and level_for() then decides for each target.
  Level max = default_level;
  for (const Directive& d : directives) max = std::max(max, d.level);
  return max;
}

bool install(Filter filter, std::shared_ptr<Sink> sink) {
  Logger& l = logger();
  std::unique_lock guard(l.lock);
  if (l.installed) return false;
  l.filter = std::move(filter);
  l.sink = std::move(sink);
  l.installed = true;
  refresh_max_level(l);
  return true;
}

bool installed() noexcept {
  Logger& l = logger();
  std::shared_lock guard(l.lock);
  return l.installed;
}

void flush() noexcept {
  Logger& l = logger();
  std::shared_lock guard(l.lock);
  std::lock_guard write_guard(l.write_lock);
  if (l.sink) l.sink->flush();
}

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  Logger& l = logger();
  std::shared_lock guard(l.lock);
  if (l.capture) return true;
  return l.installed && level != Level::Off && level <= l.filter.level_for(target);
}

void dispatch(const Record& record) noexcept {
  Logger& l = logger();
  std::shared_lock guard(l.lock);
  // The shared lock admits several threads at once; this mutex is what lets only one record at a
  // time reach the sinks.
  std::lock_guard write_guard(l.write_lock);
  // The filter is asked again because, with a capture active, enabled() also accepts records that
  // the installed sink must not get.
  if (l.installed && l.sink && record.level <= l.filter.level_for(record.target)) {
    l.sink->write(record);
  }
  if (l.capture) l.capture->write(record);
}

void ignored(std::string_view target, std::string_view error_text, const char* file,
             std::uint32_t line, std::uint32_t column) noexcept {
  write(Level::Debug, target, file, line, "{}, {}:{}:{}:{}", error_text, target, file, line,
        column);
}

std::string_view source_file_name_for_testing() noexcept { return __FILE__; }

// Has its own mutex because the reading methods of the capture do not take the logger's lock.
struct CaptureForTesting::State : Sink {
  mutable std::mutex lock;
  std::vector<Entry> entries;
  void write(const Record& r) noexcept override {
    try {
      std::lock_guard guard(lock);
      entries.push_back(Entry{r.level, std::string(r.target), std::string(r.file), r.line,
                              std::string(r.message)});
    } catch (...) {
    }
  }
};

CaptureForTesting::CaptureForTesting() : state_(std::make_shared<State>()) {
  Logger& l = logger();
  std::unique_lock guard(l.lock);
  l.capture = state_;
  refresh_max_level(l);
}

CaptureForTesting::~CaptureForTesting() {
  Logger& l = logger();
  std::unique_lock guard(l.lock);
  // Clears the slot only if it still holds this object's state, so a capture that has since
  // replaced it stays in place.
  if (l.capture == state_) l.capture.reset();
  refresh_max_level(l);
}

std::vector<CaptureForTesting::Entry> CaptureForTesting::entries() const {
  std::lock_guard guard(state_->lock);
  // The copy is made while the lock is held, so the caller can walk it while other threads go on
  // logging.
  return state_->entries;
}

std::vector<std::string> CaptureForTesting::messages() const {
  std::lock_guard guard(state_->lock);
  std::vector<std::string> out;
  for (const Entry& e : state_->entries) out.push_back(e.message);
  return out;
}

std::size_t CaptureForTesting::count(std::string_view message) const {
  std::lock_guard guard(state_->lock);
  return static_cast<std::size_t>(
      std::count_if(state_->entries.begin(), state_->entries.end(),
                    [&](const Entry& e) { return e.message == message; }));
}

bool CaptureForTesting::contains(std::string_view fragment) const {
  std::lock_guard guard(state_->lock);
  return std::any_of(state_->entries.begin(), state_->entries.end(),
                     [&](const Entry& e) { return e.message.find(fragment) != std::string::npos; });
}

void CaptureForTesting::clear() {
  std::lock_guard guard(state_->lock);
  state_->entries.clear();
}

}  // namespace trov_common::log
