/*
 * Starts proxy and TLS programs as child processes on loopback ports and ends them again. Each
 * peer constructor passes start_on_free_port a function that builds the command line for a port,
 * writing a config file first where the program needs one. That method picks a port, spawns a
 * PeerProcess and waits for a connection, trying again on failure. Peer declares its TempDir
 * before its process, so on destruction the process ends before its folder with configs and logs
 * is removed. The TLS peers share one set of certificates made on first use.
 */
#include "tests/peers/net_peers/net_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace trov_test {
namespace {

constexpr char kMicrosocks[] = "/usr/bin/microsocks";
constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
constexpr char kStunnel[] = "/usr/bin/stunnel4";
constexpr char kOpenssl[] = "/usr/bin/openssl";

// The connection is closed at once, so a peer sees one short connection without data as part of
// its start.
bool connects(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// argv[0] must be a full path, since posix_spawn does not search PATH. A failed spawn does not
// throw; it shows as pid() == -1.
PeerProcess::PeerProcess(std::vector<std::string> argv, std::string log_path)
    : log_path_(std::move(log_path)) {
  // The file actions run in the order they are added: descriptor 1 must be open on the log before
  // it is copied to 2. Sharing one open file also shares the offset, so output and errors do not
  // overwrite each other.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The pid is unspecified after a failure, so it is set back to -1 for the checks in running()
  // and the destructor.
  if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  ::posix_spawn_file_actions_destroy(&actions);
}

PeerProcess::~PeerProcess() {
  // Once running() has reaped the child, the system may give its pid to another process, which
  // must not get the signal.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  // Allows 200 rounds of 10 ms, about 2 seconds, for a clean exit after SIGTERM; then SIGKILL
  // follows.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
}

bool PeerProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  // This call also reaps a child that has exited, and reaped_ records it because a pid can be
  // waited for only once.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string PeerProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char templ[] = "/tmp/trov-peer-XXXXXX";
  const char* made = ::mkdtemp(templ);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Binds to port 0 so that the system chooses, reads the number back and releases it. Nothing
// reserves the port afterwards, so callers must cope with losing it. Returns 0 when the bind
// fails.
std::uint16_t pick_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

bool wait_until_accepting(std::uint16_t port, PeerProcess& process,
                          std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // A child that exits, for example because its bind failed, ends the wait at once instead of
    // using up the timeout.
    if (!process.running()) return false;
    if (connects(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The static local runs the script on the first call only. A failure throws, and the next call
// runs it again.
const TestCerts& test_certs() {
  static const TestCerts certs = [] {
    // Static so that the folder outlives this lambda; a plain local would delete the certificates
    // on return.
    static TempDir dir;
    const std::string cmd = std::string("sh ") + TROV_MAKE_CERTS_SCRIPT + " " + dir.path() + " >" +
                            dir.path() + "/make_certs.log 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_certs.sh failed");
    return TestCerts{dir.path()};
  }();
  return certs;
}

// Tries up to five ports. A failed attempt's process is ended as its pointer leaves scope, before
// the next try, and each attempt has its own log file. After five failures process_ stays null and
// ok() is false. The template is defined here, so only code in this file can instantiate it.
template <class MakeArgv>
void Peer::start_on_free_port(MakeArgv make_argv) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = pick_free_port();
    auto process = std::make_unique<PeerProcess>(
        make_argv(port), dir_.file("peer" + std::to_string(attempt) + ".log"));
    if (process->pid() > 0 && wait_until_accepting(port, *process)) {
      port_ = port;
      process_ = std::move(process);
      return;
    }
    // Another test took the port between the pick and the bind: try another one.
  }
}

Microsocks::Microsocks(std::optional<PeerCredentials> credentials) {
  start_on_free_port([&](std::uint16_t port) {
    std::vector<std::string> argv{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (credentials) {
      argv.insert(argv.end(), {"-u", credentials->username, "-P", credentials->password});
    }
    return argv;
  });
}

Tinyproxy::Tinyproxy(std::optional<PeerCredentials> basic_auth) {
  start_on_free_port([&](std::uint16_t port) {
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 20\n";
    if (basic_auth) conf += "BasicAuth " + basic_auth->username + " " + basic_auth->password + "\n";
    // The port in the name gives each attempt its own config file.
    const std::string path = dir_.file("tinyproxy" + std::to_string(port) + ".conf");
    write_text_file(path, conf);
    // With -d tinyproxy stays in the foreground, so the spawned pid remains the one to watch and
    // signal.
    return std::vector<std::string>{kTinyproxy, "-d", "-c", path};
  });
}

Stunnel::Stunnel(std::uint16_t connect_port, const std::string& cert_name, bool legacy) {
  // Fetched before any process starts, so a failure to make certificates throws out of the
  // constructor.
  const TestCerts& certs = test_certs();
  start_on_free_port([&](std::uint16_t port) {
    // Running in the foreground keeps stunnel under the pid that was spawned; a daemon would leave
    // that pid and look like a failed start.
    std::string conf =
        "foreground = yes\npid =\ndebug = 5\n[https]\naccept = 127.0.0.1:" + std::to_string(port) +
        "\nconnect = 127.0.0.1:" + std::to_string(connect_port) +
        "\ncert = " + certs.pem(cert_name) + "\nkey = " + certs.key(cert_name) + "\n";
    if (legacy) conf += "sslVersionMax = TLSv1.2\nciphers = AES128-SHA\n";
    const std::string path = dir_.file("stunnel" + std::to_string(port) + ".conf");
    write_text_file(path, conf);
    return std::vector<std::string>{kStunnel, path};
  });
}

TlsServer::TlsServer(const std::string& cert_name, bool legacy, bool trace) {
  const TestCerts& certs = test_certs();
  start_on_free_port([&](std::uint16_t port) {
    // -www answers requests with a status page, so a client can complete an HTTP exchange without
    // a backend.
    std::vector<std::string> argv{kOpenssl,  "s_server",
                                  "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-cert",   certs.pem(cert_name),
                                  "-key",    certs.key(cert_name),
                                  "-www",    "-quiet"};
    if (legacy) argv.insert(argv.end(), {"-tls1_2", "-cipher", "AES128-SHA"});
    if (trace) argv.push_back("-trace");
    return argv;
  });
}

}  // namespace trov_test
