/*
 * Runs a Python HTTP or HTTPS server as a child process and talks to it through two files. start()
 * writes an empty script, clears the log, spawns the server and waits for a "PORT n" line on its
 * stdout; until then port_ is 0 and ok() is false. After that the script file sets the answers,
 * and requests() parses the log, one JSON object a line. A failed start is reported through
 * error(), and the destructor kills and reaps the child.
 */
#include "tests/peers/api_server/api_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

extern "C" char** environ;

namespace trov_test {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  // bits is the number of pending bits less 8, so a byte is ready at 0 or more. For "TWFu", T and
  // W give 19 * 64 + 22 = 1238 with bits at 4, and 1238 >> 4 is 77, "M"; bits then falls to -4.
  int bits = -8;
  for (const char c : text) {
    const std::size_t at = alphabet.find(c);
    if (at == std::string::npos) continue;  // "=" padding
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFFu));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> RecordedRequest::header_values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) values.push_back(value);
  }
  return values;
}

ApiServer::ApiServer() { start({}); }

ApiServer::ApiServer(const std::string& cert_pem, const std::string& key_pem) : https_(true) {
  start({"--cert", cert_pem, "--key", key_pem});
}

std::string ApiServer::script_file() { return TROV_API_SERVER_SCRIPT; }

void ApiServer::start(std::vector<std::string> extra_args) {
  if (!have_program(kPython)) {
    error_ = "needs /usr/bin/python3 (see scripts/packages.txt)";
    return;
  }
  set_script("{}");
  clear_requests();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> argv_s{kPython,       script_file(), "--script",
                                  script_path(), "--log",       log_path()};
  argv_s.insert(argv_s.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // The pointers reach into argv_s, which must not change from here until the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_s[] = {"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"};
  char* envp[] = {env_s[0].data(), env_s[1].data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // A failed spawn leaves pid_ unspecified, and the destructor kills whatever is above 0.
    pid_ = -1;
    error_ = "cannot start api_server.py";
    return;
  }
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // The 10 seconds apply to each wait, not to the whole line. If the child dies, read() returns 0,
  // because the parent has closed its own write end.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // stoi() stops at the newline: "PORT 40123\n" gives 40123.
  if (line.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  if (port_ == 0) error_ = "api_server.py did not report its port";
}

ApiServer::~ApiServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ApiServer::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void ApiServer::set_script(const std::string& json) const {
  // Replaced whole, so a request never reads half a script.
  const std::string tmp = script_path() + ".tmp";
  // The stream is a temporary, closed at the end of the statement, so the text is written out
  // before the rename.
  std::ofstream(tmp) << json;
  std::rename(tmp.c_str(), script_path().c_str());
}

void ApiServer::set_route(const std::string& path, const std::string& answer_json) const {
  // dump() quotes and escapes the path, while answer_json goes in as it is and must be valid JSON.
  // Earlier routes are lost, since the whole script is replaced.
  set_script("{\"routes\": {" + nlohmann::json(path).dump() + ": " + answer_json + "}}");
}

std::vector<RecordedRequest> ApiServer::requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(log_path());
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    // A line the server has only half written does not parse; it is skipped here and can turn up
    // in a later call.
    if (entry.is_discarded()) continue;
    RecordedRequest r;
    r.method = entry.value("method", "");
    r.path = entry.value("path", "");
    for (const auto& h : entry["headers"]) {
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    r.body = base64_decode(entry.value("body_b64", ""));
    out.push_back(std::move(r));
  }
  return out;
}

void ApiServer::clear_requests() const { std::ofstream(log_path(), std::ios::trunc); }

}  // namespace trov_test
