#pragma once

// Real network peers for tests, started from their Debian packages on 127.0.0.1 and ended by
// their pid: microsocks (SOCKS5), tinyproxy (HTTP CONNECT), stunnel4 (HTTPS proxy in front of
// tinyproxy) and openssl s_server (TLS server), plus the test certificates they present.
// Each peer is ready once its port accepts a connection. Peers that cannot bind port 0 get a
// free port picked here and are started again on another one when that bind fails, so tests
// can run in parallel. Used by one test thread each.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trov_test {

// A child process with its standard output and error in a log file; ended by its pid.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, std::string log_path);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Everything the process wrote so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string log_path_;
};

// A fresh folder under /tmp, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback port that was free a moment ago.
std::uint16_t pick_free_port();
// Whether 127.0.0.1:port accepts a TCP connection within `timeout`, while `process` lives.
bool wait_until_accepting(std::uint16_t port, PeerProcess& process,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Writes `text` to `path`.
void write_text_file(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read.
std::string read_text_file(const std::string& path);
// Whether the executable exists.
bool have_program(const std::string& path);

// The certificates of make_certs.sh, made once per test binary.
struct TestCerts {
  std::string dir;
  std::string file(const std::string& name) const { return dir + "/" + name; }
  // ca, leaf, rsa, self, wrong, expired: "<name>.pem" and "<name>.key".
  std::string pem(const std::string& name) const { return file(name + ".pem"); }
  std::string key(const std::string& name) const { return file(name + ".key"); }
  // The text of "<name>.pem", e.g. to write a trust bundle holding the test CA.
  std::string pem_text(const std::string& name) const { return read_text_file(pem(name)); }
};
const TestCerts& test_certs();

struct PeerCredentials {
  std::string username;
  std::string password;
};

// A peer process listening on 127.0.0.1:port().
class Peer {
 public:
  virtual ~Peer() = default;
  std::uint16_t port() const { return port_; }
  bool ok() const { return process_ != nullptr; }
  std::string log() const { return process_ ? process_->log() : std::string(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 protected:
  // Starts `make_argv(port)` on picked ports until one accepts (a few tries).
  template <class MakeArgv>
  void start_on_free_port(MakeArgv make_argv);

  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  std::uint16_t port_ = 0;
};

// microsocks -i 127.0.0.1 -p P [-u user -P password].
class Microsocks : public Peer {
 public:
  explicit Microsocks(std::optional<PeerCredentials> credentials = std::nullopt);
};

// tinyproxy -d -c CONF with Port P, Listen and Allow 127.0.0.1, optional BasicAuth.
class Tinyproxy : public Peer {
 public:
  explicit Tinyproxy(std::optional<PeerCredentials> basic_auth = std::nullopt);
};

// stunnel4 as a TLS front of 127.0.0.1:connect_port with the given test certificate; legacy:
// TLS 1.2 at most, AES128-SHA only (needs the RSA certificate).
class Stunnel : public Peer {
 public:
  Stunnel(std::uint16_t connect_port, const std::string& cert_name, bool legacy = false);
};

// openssl s_server -www -quiet with a test certificate; legacy: -tls1_2 -cipher AES128-SHA;
// trace: -trace, whose ClientHello dump appears in log().
class TlsServer : public Peer {
 public:
  TlsServer(const std::string& cert_name, bool legacy = false, bool trace = false);
};

}  // namespace trov_test
