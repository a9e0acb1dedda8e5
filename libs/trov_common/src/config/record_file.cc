/*
 * Moves configuration records between disk and memory as TOML text, reporting each failure as a
 * `RecordFileError`. Loading passes the bytes from `read_record_bytes` to `parse_record_bytes`,
 * which applies the size, UTF-8 and key limits before the parser runs. Storing prepares the
 * folder, asks the caller for the text, holds it to the same limits and replaces the file through
 * a temporary one. Temporary names combine process, thread and time stamp; the replaceable stamp
 * clock is shared state under its own lock.
 */
#include "libs/trov_common/src/config/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/record_scan.h"
#include "libs/trov_common/src/fs/atomic_write.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"

namespace trov_common::config {
namespace {

constexpr char kLogTarget[] = "trov_common::config";
using Kind = RecordFileError::Kind;

struct StampClock {
  std::shared_mutex lock;
  std::function<std::optional<std::uint64_t>()> fake;
};

// Allocated once and never freed, so a thread still storing while the process exits finds the
// clock and its lock alive.
StampClock& stamp_clock() {
  static StampClock* clock = new StampClock();
  return *clock;
}

std::optional<std::uint64_t> read_stamp_clock() {
  StampClock& c = stamp_clock();
  {
    // The shared lock stays held while the fake runs, so a fake must not call
    // `SetStampClockForTesting`, which needs the same lock exclusively.
    std::shared_lock guard(c.lock);
    if (c.fake) return c.fake();
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system time before 1970 has no unsigned stamp; with none, the caller falls back to the
  // attempt number.
  if (ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ns);
}

// mkdir -p with 0777 before the umask; folders that already exist are fine.
bool create_folders(const std::string& folder) {
  // Creates parents first by cutting at each slash: "/a/b" tries "/a", then "/a/b". The round at
  // `pos == size` handles the last component, which has no slash after it.
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string prefix = folder.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) return false;
    // EEXIST is also reported for a plain file of that name, so the type is checked; `stat`
    // follows links, so a link to a folder passes.
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

RecordFileError from_write_stage(fs::AtomicWriteStage stage) {
  switch (stage) {
    case fs::AtomicWriteStage::CreateTemp:
      return RecordFileError(Kind::OpenConfigurationFileError);
    case fs::AtomicWriteStage::SetMode:
      return RecordFileError(Kind::SetPermissionsFileError);
    case fs::AtomicWriteStage::Write:
    case fs::AtomicWriteStage::Sync:
    case fs::AtomicWriteStage::Rename:
      break;
  }
  return RecordFileError(Kind::WriteConfigurationFileError);
}

// The load error for a text the parser must not see, or none.
std::optional<RecordFileError> refusal_of(std::string_view text) {
  const auto reason = record_text_refusal(text);
  if (!reason) return std::nullopt;
  return RecordFileError(Kind::BadTomlData, std::string(*reason));
}

}  // namespace

std::string RecordFileError::display() const {
  switch (kind_) {
    case Kind::BadTomlData:
      // A text refused before parsing says which limit it breaks.
      return detail_.empty() ? "Bad TOML data" : "Bad TOML data: " + detail_;
    case Kind::DirectoryCreationFailed:
      return "Failed to create directory";
    case Kind::GeneralLoadError:
      return "Failed to load configuration file";
    case Kind::BadConfigDirectory:
      return "Bad configuration directory: " + detail_;
    case Kind::SerializeTomlError:
      return "Failed to serialize configuration data into TOML";
    case Kind::WriteConfigurationFileError:
      return "Failed to write configuration file";
    case Kind::ReadConfigurationFileError:
      return "Failed to read configuration file";
    case Kind::OpenConfigurationFileError:
      return "Failed to open configuration file";
    case Kind::SetPermissionsFileError:
      return "Failed to set configuration file permissions";
  }
  return {};
}

std::string record_file_path(std::string_view suffix) { return paths::config_file_path(suffix); }

std::string temp_file_name(std::string_view file_name, pid_t pid, std::uint64_t thread_number,
                           std::uint64_t stamp) {
  // A leading dot starts a hidden name, not an extension.
  auto dot = file_name.rfind('.');
  // For example, "a.b.toml" with pid 42, thread 3 and stamp 7 gives "a.b.42_ThreadId(3)_7", while
  // ".toml" keeps its whole name as the stem.
  std::string_view stem =
      (dot == std::string_view::npos || dot == 0) ? file_name : file_name.substr(0, dot);
  return std::string(stem) + "." + std::to_string(pid) + "_ThreadId(" +
         std::to_string(thread_number) + ")_" + std::to_string(stamp);
}

std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  // Initialised on a thread's first call and fixed from then on. The counter only goes up, so a
  // finished thread's number is not handed out again; relaxed order is enough because only
  // uniqueness matters.
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

void SetStampClockForTesting(std::function<std::optional<std::uint64_t>()> clock) {
  StampClock& c = stamp_clock();
  std::unique_lock guard(c.lock);
  c.fake = std::move(clock);
}

namespace detail {

tl::expected<toml::table, RecordFileError> parse_record_bytes(std::string_view bytes) {
  // Before the UTF-8 check: an oversized file is read only up to just past the limit.
  if (bytes.size() > kMaxRecordFileBytes) return tl::unexpected(*refusal_of(bytes));
  if (!is_valid_utf8(bytes))
    return tl::unexpected(RecordFileError(Kind::ReadConfigurationFileError));
  // Must come before the scan: with the mark in front, a first line such as "[a.b]" would be taken
  // for a bare key and its header segments would go uncounted.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (auto refusal = refusal_of(bytes)) return tl::unexpected(std::move(*refusal));
  try {
    return toml::parse(bytes);
  } catch (const toml::parse_error&) {
    return tl::unexpected(RecordFileError(Kind::BadTomlData));
  } catch (...) {
    // The parser allocates; out of memory counts as unreadable data rather than escaping.
    return tl::unexpected(RecordFileError(Kind::BadTomlData));
  }
}

tl::expected<std::optional<std::string>, RecordFileError> read_record_bytes(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gives none; an existing empty file gives an empty string, which still
    // goes through the parser.
    if (errno == ENOENT) return std::optional<std::string>();
    return tl::unexpected(RecordFileError(Kind::GeneralLoadError));
  }
  std::string bytes;
  char buf[8192];
  // One byte past the limit is enough to refuse the file; the rest is never read.
  while (bytes.size() <= kMaxRecordFileBytes) {
    // The loop condition keeps this at 1 or more: with exactly the limit read, one more byte is
    // asked for, which tells a file at the limit from a larger one.
    const std::size_t want = std::min(sizeof buf, kMaxRecordFileBytes + 1 - bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the call before it read anything; the bytes gathered so far stay and
      // the read is repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return tl::unexpected(RecordFileError(Kind::ReadConfigurationFileError));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

void log_load_failure(const std::string& path, const RecordFileError& error) {
  LOG_ERROR(kLogTarget, "Failed to load config '{}': {}", path, error.display());
}

void log_store_failure(std::string_view suffix, const RecordFileError& error) {
  LOG_ERROR(kLogTarget, "Failed to store {} config: {}", suffix, error.display());
}

tl::expected<void, RecordFileError> store_record_text(
    const std::string& path, const std::function<Result<std::string>()>& produce) {
  auto slash = path.rfind('/');
  // Refuses paths with no file name at the end: "", "/" and anything like "dir/".
  if (path.empty() || path == "/" || (slash != std::string::npos && slash + 1 == path.size())) {
    return tl::unexpected(RecordFileError(Kind::BadConfigDirectory, path + " is a root or prefix"));
  }
  // "a.toml" gives ".", "/a.toml" gives "/" and "/x/a.toml" gives "/x"; without the middle case
  // the root would come out as an empty string.
  std::string folder = slash == std::string::npos ? std::string(".")
                       : slash == 0               ? std::string("/")
                                                  : path.substr(0, slash);
  if (!create_folders(folder))
    return tl::unexpected(RecordFileError(Kind::DirectoryCreationFailed));

  // Runs after the folders exist, so a failure here can leave new folders behind, but the record's
  // file has not been touched yet.
  auto text = produce();
  if (!text) return tl::unexpected(RecordFileError(Kind::SerializeTomlError));
  // Nothing is stored that the next load would refuse and read as defaults.
  if (record_text_refusal(*text)) return tl::unexpected(RecordFileError(Kind::SerializeTomlError));

  const std::string file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  const pid_t pid = ::getpid();
  const std::uint64_t thread = current_thread_number();
  fs::AtomicWriteOptions options;
  options.mode = 0600;
  options.retry_on_clash = true;
  options.temp_name = [&](unsigned attempt) {
    // Read afresh for each name, so a retry after a clash normally gets a new stamp; without a
    // usable clock the attempt number keeps the names apart.
    std::uint64_t stamp = read_stamp_clock().value_or(attempt);
    return temp_file_name(file_name, pid, thread, stamp);
  };
  auto written = fs::write_file_atomically(path, *text, options);
  if (!written) return tl::unexpected(from_write_stage(written.error().stage));
  return {};
}

}  // namespace detail
}  // namespace trov_common::config
