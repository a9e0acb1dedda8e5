#pragma once

// The HTTPS download server peer (tests/peers/https_file_server.py under /usr/bin/python3) on
// 127.0.0.1 with a per-run test CA. One thread only: the test's own.

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvend_remote::testing {

class HttpsFileServer {
 public:
  // Makes the CA and a certificate for `names` in `dir`, writes an empty route table and starts
  // the server on `port` (0: one the system picks). ok() tells whether it runs; error() says
  // why not.
  HttpsFileServer(const std::string& dir, const std::vector<std::string>& names, int port = 0);
  ~HttpsFileServer();
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string other_ca_file() const { return dir_ + "/other-ca.pem"; }
  // Replaces the route table (JSON object of path -> answer, see the script).
  void set_routes(const std::string& json) const;
  // The request log lines so far ("<METHOD> <Host> <path>"), and forgetting them.
  std::vector<std::string> requests() const;
  void clear_requests() const;

 private:
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace corvend_remote::testing
