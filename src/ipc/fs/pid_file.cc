/*
 * Reads and rewrites a small file that holds one pid as decimal text. Both directions open the
 * path once and test the file type on the descriptor, so the object checked is the object read or
 * written. Reading folds a missing, irregular or malformed file into nullopt, while writing
 * gathers its failures in one Status that ends as a log line. A pid read here may since have
 * passed to another process, so a caller pairs it with the process name comparison.
 */
#include "src/ipc/fs/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/log/log.h"
#include "src/platform/process_table/process_table.h"

namespace corvend_remote::ipc::ipc_fs {
namespace {

constexpr char kLogTarget[] = "corvend_remote::ipc::ipc_fs";
constexpr std::size_t kPidReadLimit = 64;

using trov_common::Error;
using trov_common::fail;
using trov_common::Status;

std::string os_text(int code) { return Error::from_errno(code).message; }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Status rewrite_pid_file(const std::string& path, pid_t pid) {
  // O_TRUNC is left out on purpose of order: the old text must survive until the type and owner
  // checks below have passed. O_NONBLOCK keeps the open from hanging when the path is a FIFO.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(
        fmt::format("failed to open pid file with no-follow '{}': {}", path, os_text(errno)),
        errno);
  }
  // The lambda gives the early returns one way out, so the descriptor is closed once whichever
  // step fails.
  auto result = [&]() -> Status {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return fail(fmt::format("failed to stat pid file '{}': {}", path, os_text(errno)), errno);
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(fmt::format("pid file path is not a regular file: '{}'", path));
    }
    const uid_t euid = ::geteuid();
    if (st.st_uid != euid) {
      return fail(fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid,
                              st.st_uid, path));
    }
    // The mode given to open counts only when the file is created, so an existing file with a
    // wider mode is narrowed here.
    if (::fchmod(fd, 0600) != 0) {
      return fail(fmt::format("failed to chmod pid file '{}': {}", path, os_text(errno)), errno);
    }
    if (::ftruncate(fd, 0) != 0) {
      return fail(fmt::format("failed to truncate pid file '{}': {}", path, os_text(errno)), errno);
    }
    const std::string text = std::to_string(pid);
    std::size_t done = 0;
    // A write may take only part of the text, so `done` marks where the next one resumes; an
    // interrupted write is repeated from the same place.
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("failed to write pid file '{}': {}", path, os_text(errno)), errno);
      }
      if (n == 0) {
        return fail(fmt::format("failed to write pid file '{}': write returned 0 bytes", path));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }();
  ::close(fd);
  return result;
}

}  // namespace

std::optional<pid_t> parse_pid_text(std::string_view bytes) {
  const std::string text = trov_common::utf8_lossy(bytes);
  std::string_view s = text;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  // "+42" gives 42, a lone "+" becomes empty and gives none, and "-1" or "+ 42" fails the digit
  // test below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value within pid_t before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is. With a 32-bit pid_t, "2147483648" is
    // refused at its last digit.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<pid_t> read_pid_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char buf[kPidReadLimit];
  ssize_t n = 0;
  // When the file is not regular, `n` stays 0 and the result is the same as for an empty file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_pid_text(std::string_view(buf, static_cast<std::size_t>(n)));
}

bool runs_as_this_program(pid_t pid) {
  auto other = platform::process_name(pid);
  if (!other) return false;
  auto self = platform::process_name(::getpid());
  // A failed lookup of our own name counts as no match.
  return self && *self == *other;
}

void write_pid_file(std::string_view postfix, const std::string& path, pid_t pid) {
  if (auto s = rewrite_pid_file(path, pid); !s) {
    LOG_WARN(kLogTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix,
             path, s.error().message);
  }
}

}  // namespace corvend_remote::ipc::ipc_fs
