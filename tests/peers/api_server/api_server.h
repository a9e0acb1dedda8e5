#pragma once

// The test API server (api_server.py under Debian's /usr/bin/python3) on 127.0.0.1, plain
// HTTP or HTTPS with a test certificate, answering from a script the test replaces at any
// time and recording every request. Ended by its pid when the object goes. Used by one test
// thread.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/net_peers/net_peers.h"

namespace trov_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  // Every value of the header `name` (any letter case), in order.
  std::vector<std::string> header_values(const std::string& name) const;
};

class ApiServer {
 public:
  // Plain HTTP.
  ApiServer();
  // HTTPS presenting `cert_pem` (with its key `key_pem`).
  ApiServer(const std::string& cert_pem, const std::string& key_pem);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  bool https() const { return https_; }
  // "http(s)://127.0.0.1:<port>" + path.
  std::string url(const std::string& path = "/") const;

  // Replaces the script (JSON, see api_server.py); read afresh by every request.
  void set_script(const std::string& json) const;
  // A script of one route: {"routes": {path: answer}} with the answer's JSON.
  void set_route(const std::string& path, const std::string& answer_json) const;
  std::vector<RecordedRequest> requests() const;
  void clear_requests() const;
  // The files behind the script and the request log, for peers that answer through the same
  // handler (api_server.answer_request).
  std::string script_path() const { return dir_.file("script.json"); }
  std::string log_path() const { return dir_.file("requests.jsonl"); }
  // api_server.py itself.
  static std::string script_file();

 private:
  void start(std::vector<std::string> extra_args);

  TempDir dir_;
  std::string error_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool https_ = false;
};

}  // namespace trov_test
