#include "src/platform/console_user.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "libs/trov_common/src/base/utf8.h"

extern char** environ;

namespace corvend_remote::platform {

std::string console_user_from_ls_output(std::string_view output) {
  for (std::vector<std::string>& fields : trov_common::unicode_words_of_lines(output)) {
    if (fields.size() >= 3) return std::move(fields[2]);
  }
  return {};
}

std::string console_user_from_ls(std::string_view option) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::string option_arg(option);
  std::array<char*, 4> argv = {const_cast<char*>("ls"), option_arg.data(),
                               const_cast<char*>("/dev/console"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "ls", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return {};
  }

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status does not matter: whatever ls printed is all there is to go on.
  return console_user_from_ls_output(output);
}

}  // namespace corvend_remote::platform
