#pragma once

// Helpers for tests that need other processes: a scratch folder, a child that runs a given
// program until killed, and a forked child whose exit status carries its verdict.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvend_remote::platform::testing {

// A fresh folder under /tmp, mode 0755 so other uids can reach into it; removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/h7-proc-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
    if (!path_.empty()) ::chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

extern "C" char** environ;

// Runs `program` with `args` until the object goes; posix_spawn returns once exec is done.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args_storage(std::move(args))) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string>& args_storage(std::vector<std::string> args) {
    args_ = std::move(args);
    return args_;
  }
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// Runs `body` in a forked child (plain system calls only: the parent may have threads) and
// returns its exit status, or -1 when it did not exit normally.
inline int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace corvend_remote::platform::testing
