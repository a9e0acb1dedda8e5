/*
 * Appends formatted records to a current file and moves that file aside under a time-stamped name
 * when the local date changes or the size limit is reached. write() takes the lock, reads the
 * clock, rotates if due, reopens the file if none is open, then formats and writes the line.
 * Rotation renames the file, opens a new one and prunes the oldest rotated files. The descriptor,
 * size and start date are shared by these steps and change only under the lock, which the private
 * helpers expect their caller to hold.
 */
#include "libs/trov_common/src/log/file_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace trov_common::log {
namespace {

constexpr char kCurrentSuffix[] = "_rCURRENT.log";

LocalTime from_tm(const std::tm& tm, long offset) {
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     offset};
}

// A write may take only part of the bytes, so the loop drops what was accepted and sends the rest;
// an interrupted call is simply repeated.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "dddd-dd-dd_dd-dd-dd"
bool is_stamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A 'd' in the shape accepts any digit and other characters must match exactly. Ranges are not
    // checked, so month 99 passes.
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

// lstat does not follow links, so even a dangling symbolic link counts as a taken name.
bool path_taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

LocalTime system_local_time(std::time_t t) noexcept {
  std::tm tm{};
  // Falls back to UTC when the time cannot be broken down in the local zone.
  if (::localtime_r(&t, &tm) == nullptr) return local_time_at_offset(t, 0);
  return from_tm(tm, tm.tm_gmtoff);
}

LocalTime local_time_at_offset(std::time_t t, long utc_offset_seconds) noexcept {
  // Shifting the instant first lets gmtime_r yield the wall-clock fields: t = 0 with offset 3600
  // gives 01:00 on 1970-01-01.
  const std::time_t shifted = t + utc_offset_seconds;
  std::tm tm{};
  if (::gmtime_r(&shifted, &tm) == nullptr) return LocalTime{};
  return from_tm(tm, utc_offset_seconds);
}

std::string format_log_timestamp(const LocalTime& t, std::uint32_t microseconds) {
  // The sign is printed separately, so the parts come from the absolute value: -12600 seconds is
  // 210 minutes, printed as "-03:30".
  const long offset_minutes = std::labs(t.utc_offset_seconds) / 60;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}", t.year, t.month,
                     t.day, t.hour, t.minute, t.second, microseconds,
                     t.utc_offset_seconds < 0 ? '-' : '+', offset_minutes / 60,
                     offset_minutes % 60);
}

std::string format_log_line(const LocalTime& local, std::uint32_t microseconds,
                            const Record& record) {
  const std::string_view file = record.file.empty() ? std::string_view("<unnamed>") : record.file;
  return fmt::format("[{}] {} [{}:{}] {}\n", format_log_timestamp(local, microseconds),
                     level_name(record.level), file, record.line, record.message);
}

RotatingFileSink::RotatingFileSink(std::string folder, std::string base_name,
                                   FileSinkOptions options)
    : folder_(std::move(folder)),
      base_name_(std::move(base_name)),
      current_path_(folder_ + "/" + base_name_ + kCurrentSuffix),
      options_([&] {
        // Empty callbacks are filled in before options_ becomes const, so the other methods can
        // call both without a check.
        if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
        if (!options.local_time) options.local_time = system_local_time;
        return std::move(options);
      }()) {}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(std::string folder,
                                                                 std::string base_name,
                                                                 FileSinkOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", folder, ec.message()), ec.value());
  std::shared_ptr<RotatingFileSink> sink(
      new RotatingFileSink(std::move(folder), std::move(base_name), std::move(options)));
  const auto now = std::chrono::system_clock::to_time_t(sink->options_.now());
  std::lock_guard guard(sink->lock_);
  if (auto opened = sink->open_current(sink->options_.local_time(now)); !opened) {
    return tl::unexpected(opened.error());
  }
  return sink;
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFileSink::open_current(const LocalTime& now) {
  // O_APPEND continues a file left by an earlier run, O_NOFOLLOW makes the open fail if the path
  // is a symbolic link, and O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd =
      ::open(current_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return tl::unexpected(Error::from_errno(current_path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return tl::unexpected(Error::from_errno(current_path_, err));
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  LocalTime started = now;
  // A non-empty file is dated by its last change, so one last written yesterday is rotated before
  // today's first record.
  if (size_ > 0) started = options_.local_time(st.st_mtime);
  start_date_ = Date{started.year, started.month, started.day};
  return {};
}

void RotatingFileSink::write(const Record& record) noexcept {
  try {
    std::lock_guard guard(lock_);
    const auto now = options_.now();
    // floor rounds towards the past, which keeps the microseconds within 0 to 999999 even for
    // times before the epoch.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto micros = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count());
    const LocalTime local = options_.local_time(std::chrono::system_clock::to_time_t(seconds));
    // The size is tested before the write, so a file can end up larger than the limit by part of
    // its last line: with a limit of 100, a 30-byte line at size 99 makes 129, and the next record
    // rotates.
    if (fd_ >= 0 && (Date{local.year, local.month, local.day} != start_date_ ||
                     size_ >= options_.max_file_bytes)) {
      rotate(local);
    }
    // Covers a failed reopen after a rotation: each later record tries again, and is dropped if
    // that fails too.
    if (fd_ < 0 && !open_current(local)) return;
    const std::string line = format_log_line(local, micros, record);
    if (write_all(fd_, line)) size_ += line.size();
  } catch (...) {
    // Out of memory: the record is lost, the caller goes on.
  }
}

void RotatingFileSink::flush() noexcept {
  std::lock_guard guard(lock_);
  if (fd_ >= 0) ::fsync(fd_);
}

void RotatingFileSink::rotate(const LocalTime& now) {
  const std::string stem =
      fmt::format("{}/{}_r{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", folder_, base_name_, now.year,
                  now.month, now.day, now.hour, now.minute, now.second);
  std::string target = stem + ".log";
  // Tries ".restart-0001", ".restart-0002" and so on until a name is free, because rename() would
  // replace an existing file.
  for (unsigned restart = 1; path_taken(target); ++restart) {
    target = fmt::format("{}.restart-{:04}.log", stem, restart);
  }
  // The descriptor is still open here and stays tied to the file, not its name, so after a failed
  // rename records keep going to the same file.
  if (::rename(current_path_.c_str(), target.c_str()) != 0) {
    // Keep writing where we are and try again at the next date change or size step.
    start_date_ = Date{now.year, now.month, now.day};
    size_ = 0;
    return;
  }
  ::close(fd_);
  // Cleared before reopening, so that a failure leaves the value write() looks for.
  fd_ = -1;
  size_ = 0;
  (void)open_current(now);  // on failure the next record tries again
  remove_old_rotated_files();
}

// Strips the prefix, the stamp and ".log" in turn; what remains must be empty or ".restart-" plus
// digits. With base "service", "service_rCURRENT.log" fails the stamp test, so the current file is
// never pruned.
bool RotatingFileSink::is_rotated_name(std::string_view name) const {
  const std::string prefix = base_name_ + "_r";
  constexpr std::string_view kLog = ".log";
  constexpr std::string_view kRestart = ".restart-";
  constexpr std::size_t kStampSize = 19;
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  if (name.size() < kStampSize + kLog.size() || !is_stamp(name.substr(0, kStampSize))) {
    return false;
  }
  name.remove_prefix(kStampSize);
  if (name.size() < kLog.size() || name.substr(name.size() - kLog.size()) != kLog) return false;
  name.remove_suffix(kLog.size());
  if (name.empty()) return true;
  return name.substr(0, kRestart.size()) == kRestart && all_digits(name.substr(kRestart.size()));
}

void RotatingFileSink::remove_old_rotated_files() {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> rotated;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_rotated_name(entry->d_name)) rotated.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  if (rotated.size() <= options_.max_rotated_files) return;
  // The stamp leads each name, so name order is age order (a ".restart-" name sorts after
  // the plain name of the same second).
  std::sort(rotated.begin(), rotated.end());
  // With 93 names and a limit of 90, the first three in sorted order are deleted. The early return
  // above keeps this subtraction from wrapping.
  const std::size_t excess = rotated.size() - options_.max_rotated_files;
  for (std::size_t i = 0; i < excess; ++i) ::unlink((folder_ + "/" + rotated[i]).c_str());
}

}  // namespace trov_common::log
