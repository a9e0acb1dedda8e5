/*
 * Runs a Python HTTPS server as a child process and talks to it through files in one folder. The
 * constructor makes the certificates, writes an empty route table and an empty request log, spawns
 * the server and reads the port from its standard output. Each failing step sets error_ and leaves
 * port_ at 0, which is what ok() tests. After that, routes go in through routes.json and requests
 * come back through requests.log. The destructor ends the child but leaves the folder to the
 * caller.
 */
#include "tests/peers/https_file_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "src/platform/process/program.h"

extern char** environ;

namespace corvend_remote::testing {

namespace {

std::string peers_dir() { return std::string(TROV_SOURCE_DIR) + "/tests/peers"; }

}  // namespace

HttpsFileServer::HttpsFileServer(const std::string& dir, const std::vector<std::string>& names,
                                 int port)
    : dir_(dir) {
  if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0) {
    error_ = "needs /usr/bin/python3 and /usr/bin/openssl (see scripts/packages.txt)";
    return;
  }
  std::vector<std::string> args{peers_dir() + "/test_certs.sh", dir_};
  args.insert(args.end(), names.begin(), names.end());
  auto certs = platform::run_program("/bin/sh", args, platform::ProgramLookup::kExactPath,
                                     platform::StandardError::kCapture);
  if (!certs || !certs->exited_zero()) {
    // Without a result the script could not be run and the message comes from the runner;
    // otherwise the script failed and its own standard error says why.
    error_ = "test certificates: " + (certs ? certs->standard_error : certs.error().message);
    return;
  }
  // The route table and the log are in place before the server starts.
  set_routes("{}");
  clear_requests();

  int out[2];
  // Close-on-exec keeps the original pipe ends out of the server; the copy that adddup2 makes as
  // descriptor 1 stays open across the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string script = peers_dir() + "/https_file_server.py";
  const std::string cert = dir_ + "/server.pem";
  const std::string key = dir_ + "/server.key";
  const std::string routes = dir_ + "/routes.json";
  const std::string log = dir_ + "/requests.log";
  std::vector<std::string> argv_s{
      "/usr/bin/python3", script, "--cert", cert, "--key",  key,
      "--routes",         routes, "--log",  log,  "--port", std::to_string(port)};
  // These pointers lead into the strings of argv_s, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // The pid is unspecified after a failed spawn, and the destructor kills any positive one.
    pid_ = -1;
    error_ = "cannot start the server";
    return;
  }
  std::string line;
  struct pollfd p = {out[0], POLLIN, 0};
  // Reads until the first newline, waiting up to 10 seconds for each piece. The parent has closed
  // its write end, so a server that exits early gives end of file here instead of a full wait.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // For "PORT 40123\n" the text from index 5 is "40123\n", and stoi stops at the newline, giving
  // 40123.
  if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  // The child may still run in this case; pid_ is kept, so the destructor ends it.
  if (port_ <= 0) error_ = "the server did not report its port";
}

// SIGKILL cannot be ignored, so the blocking waitpid returns soon; it also reaps the child so that
// no zombie stays behind.
HttpsFileServer::~HttpsFileServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Writes a temporary file in the same folder and renames it over the old table, so a reader sees
// either the old or the new JSON, not half of it. The unnamed stream is closed at the end of its
// statement, before the rename.
void HttpsFileServer::set_routes(const std::string& json) const {
  const std::string tmp = dir_ + "/routes.json.tmp";
  std::ofstream(tmp) << json;
  ::rename(tmp.c_str(), (dir_ + "/routes.json").c_str());
}

// Reads the log afresh on each call; a log that cannot be opened gives an empty list.
std::vector<std::string> HttpsFileServer::requests() const {
  std::ifstream in(dir_ + "/requests.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void HttpsFileServer::clear_requests() const {
  // Opening with trunc is enough to empty the file, or to create it before the first start.
  std::ofstream(dir_ + "/requests.log", std::ios::trunc);
}

}  // namespace corvend_remote::testing
