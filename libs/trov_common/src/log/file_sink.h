#pragma once

// The log file writer: one line per record, written straight to the file, with rotation by
// local date and size and a bounded number of rotated files.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/log/log.h"

namespace trov_common::log {

inline constexpr std::uint64_t kMaxLogFileBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRotatedLogFiles = 90;

// Broken-down wall-clock time of one instant.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  long utc_offset_seconds = 0;  // east of UTC is positive
};

// The instant in the process's time zone (localtime_r).
LocalTime system_local_time(std::time_t t) noexcept;
// The instant at a fixed offset from UTC.
LocalTime local_time_at_offset(std::time_t t, long utc_offset_seconds) noexcept;

// "2024-03-05 14:07:09.123456 +01:00".
std::string format_log_timestamp(const LocalTime& local, std::uint32_t microseconds);
// "[<timestamp>] LEVEL [file:line] message\n".
std::string format_log_line(const LocalTime& local, std::uint32_t microseconds,
                            const Record& record);

struct FileSinkOptions {
  std::uint64_t max_file_bytes = kMaxLogFileBytes;  // rotate once the file has this many
  std::size_t max_rotated_files = kMaxRotatedLogFiles;
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
  std::function<LocalTime(std::time_t)> local_time;            // empty: system_local_time
};

// Writes "<folder>/<base>_rCURRENT.log"; before a record, rotates it to
// "<base>_r%Y-%m-%d_%H-%M-%S.log" (the moment of rotation, ".restart-NNNN" before ".log" when
// that name is taken) once the local date has changed since the file was started or it has
// reached max_file_bytes, then keeps only the newest max_rotated_files rotated files.
// A current file left by an earlier run is continued; its start date is that of its last
// change. Any thread may call it; records are written whole, one at a time.
class RotatingFileSink final : public Sink {
 public:
  // Creates `folder` if needed and opens the current file for appending.
  static Result<std::shared_ptr<RotatingFileSink>> open(std::string folder, std::string base_name,
                                                        FileSinkOptions options = {});
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  // Formats and writes one record with a single write call; failures are dropped.
  void write(const Record& record) noexcept override;
  // Syncs the current file to disk; nothing is buffered in the process.
  void flush() noexcept override;

  // "<folder>/<base>_rCURRENT.log".
  const std::string& current_path() const noexcept { return current_path_; }

 private:
  struct Date {
    int year, month, day;
    bool operator==(const Date&) const = default;
  };

  RotatingFileSink(std::string folder, std::string base_name, FileSinkOptions options);
  Status open_current(const LocalTime& now);
  void rotate(const LocalTime& now);
  void remove_old_rotated_files();
  bool is_rotated_name(std::string_view name) const;

  const std::string folder_;
  const std::string base_name_;
  const std::string current_path_;
  const FileSinkOptions options_;
  std::mutex lock_;  // guards the fields below
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Date start_date_{};
};

}  // namespace trov_common::log
