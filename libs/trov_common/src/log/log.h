#pragma once

// The process-wide logger front end: level + target filtering and record dispatch.
// Any thread may log; logging never throws and never fails the caller.

#include <cstdint>
#include <memory>
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace trov_common::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets under which the bridges of third-party libraries log their records.
inline constexpr char kHttpClientTarget[] = "http_client";
inline constexpr char kHttpConnTarget[] = "http_client::conn";
inline constexpr char kTlsTarget[] = "tls";
inline constexpr char kWebrtcTarget[] = "webrtc";
inline constexpr char kWebrtcSctpTarget[] = "webrtc::sctp";
inline constexpr char kWebrtcIceTarget[] = "webrtc::ice";
inline constexpr char kWebrtcPeerConnectionTarget[] = "webrtc::peer_connection";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level) noexcept;

struct Directive {
  std::string target_prefix;  // empty: the default level
  Level level;
};

// Per-target levels; the longest matching target prefix wins, else the default.
struct Filter {
  Level default_level = Level::Debug;
  std::vector<Directive> directives;

  Level level_for(std::string_view target) const noexcept;
  Level max_level() const noexcept;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;  // relative to its package, "<unnamed>" when unknown
  std::uint32_t line;     // 0 when unknown
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole record; called under the logger's lock, one record at a time.
  virtual void write(const Record& record) noexcept = 0;
  virtual void flush() noexcept {}
};

// Installs the process-wide filter and sink. Returns false (and changes nothing) when a
// logger is already installed.
bool install(Filter filter, std::shared_ptr<Sink> sink);
bool installed() noexcept;
void flush() noexcept;

// Whether a record of this level and target would reach any sink.
bool enabled(Level level, std::string_view target) noexcept;
void dispatch(const Record& record) noexcept;

template <class... Args>
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (!enabled(level, target)) return;
  try {
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    dispatch(Record{level, target, file ? file : "<unnamed>", line, text});
  } catch (...) {
    // Out of memory while formatting: the record is lost, the caller goes on.
  }
}

// Debug record for an error that is deliberately ignored:
// "<error text>, <target>: <file>:<line>:<column>".
void ignored(std::string_view target, std::string_view error_text, const char* file,
             std::uint32_t line, std::uint32_t column) noexcept;

// __FILE__ as this module sees it, to check the build's package-relative source names.
std::string_view source_file_name_for_testing() noexcept;

// Captures every record (all levels, all targets) while alive, in addition to the installed
// sink. For tests; one capture at a time.
class CaptureForTesting {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string file;
    std::uint32_t line;
    std::string message;
  };

  CaptureForTesting();
  ~CaptureForTesting();
  CaptureForTesting(const CaptureForTesting&) = delete;
  CaptureForTesting& operator=(const CaptureForTesting&) = delete;

  std::vector<Entry> entries() const;
  std::vector<std::string> messages() const;
  // Number of captured messages equal to `message`.
  std::size_t count(std::string_view message) const;
  // Whether any captured message contains `fragment`.
  bool contains(std::string_view fragment) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trov_common::log

#define TROV_LOG(level, target, ...) \
  ::trov_common::log::write(level, target, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(target, ...) TROV_LOG(::trov_common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) TROV_LOG(::trov_common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) TROV_LOG(::trov_common::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) TROV_LOG(::trov_common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) TROV_LOG(::trov_common::log::Level::Trace, target, __VA_ARGS__)
// GCC has no __builtin_COLUMN; clang 14 cannot build std::source_location.
#if defined(__clang__)
#define TROV_SOURCE_COLUMN() __builtin_COLUMN()
#else
#define TROV_SOURCE_COLUMN() std::source_location::current().column()
#endif
#define LOG_IGNORED(target, error_text) \
  ::trov_common::log::ignored(target, error_text, __FILE__, __LINE__, TROV_SOURCE_COLUMN())
