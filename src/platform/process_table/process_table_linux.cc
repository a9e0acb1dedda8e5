// Stands in for the system process-table reader: /proc/<pid>/comm.
#include "src/platform/process_table/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace corvend_remote::platform {

std::optional<std::string> process_name(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A process that ends after the open can make the read fail, which also gives none.
  if (n <= 0) return std::nullopt;
  std::string name(buf, static_cast<std::size_t>(n));
  // The entry ends with a newline that is not part of the name; just one is removed.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace corvend_remote::platform
