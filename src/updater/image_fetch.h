#pragma once

// The strict HTTPS request of the update download: HTTPS only, certificates always checked,
// at most 10 redirects (HTTPS only), bounded waits. A small libcurl client of its own until the
// shared blocking HTTP client takes its place behind the same calls. Blocks the calling thread
// (the update scheduler's).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/tls/tls_cache.h"

namespace corvend_remote::updater {

// How the request is made; the defaults are the production values.
struct FetchSettings {
  // Extra "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" mappings (tests reach loopback servers
  // under the production host names this way).
  std::vector<std::string> connect_to_for_testing;
  // Certificate authorities to trust; empty: the system's bundle.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{30000};
  // Until the first response bytes arrive.
  std::chrono::milliseconds response_timeout{30000};
  // Each wait for further bytes once the response has begun.
  std::chrono::milliseconds stall_timeout{30000};
};

// What the request hands back: the final status before any body byte, then the body in pieces
// of at most 8192 bytes. An error from either stops the transfer and becomes its result.
struct FetchHandlers {
  std::function<trov_common::Status(long status)> on_status;
  std::function<trov_common::Status(std::string_view piece)> on_body;
};

struct FetchError {
  trov_common::Error error;
  // The request never got an answer (connection, TLS, time-out), as opposed to a handler's or
  // a transfer's failure after one.
  bool send_failure = false;
};

// GET `url` with the chosen TLS stack.
tl::expected<void, FetchError> fetch(const std::string& url, trov_common::tls::TlsType tls_type,
                                     const FetchSettings& settings, const FetchHandlers& handlers);
// HEAD `url`: succeeds on any HTTP answer.
tl::expected<void, FetchError> probe(const std::string& url, trov_common::tls::TlsType tls_type,
                                     const FetchSettings& settings);

// "404 Not Found"; "599 <unknown status code>" for a number without a registered phrase.
std::string status_text(long status);

}  // namespace corvend_remote::updater
