#pragma once

// The attempt chain behind every JSON POST to the API server: each attempt builds a fresh
// asynchronous client for one TLS choice and, when nothing answered, hands over to the next
// choice; the choice that answers is remembered for the TLS key URL. Runs on the caller's
// io_context (one thread); logs under "corvend_remote::common".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/tls/tls_cache.h"
#include "src/trovs_http/http_client/http_request.h"

namespace corvend_remote::common {

inline constexpr char kHttpPostLogTarget[] = "corvend_remote::common";

// One attempt's inputs, copied into it.
struct PostAttempt {
  std::vector<std::uint8_t> body;
  std::string url;
  std::optional<std::string> extra_header;  // "Name: value"
  std::string tls_key_url;
  std::optional<bool> accept_invalid;
  std::optional<bool> initial_accept_invalid;         // the value the chain started with
  std::optional<trov_common::tls::TlsType> tls_type;  // none: nothing remembered
};

// The first attempt's record from the remembered choice for `tls_key_url`.
PostAttempt first_post_attempt(std::vector<std::uint8_t> body, std::string url,
                               std::optional<std::string> extra_header, std::string tls_key_url);

// POSTs the body as JSON (12 s per attempt) along the chain; the answer of any status, or the
// last attempt's failure in its full rendering.
boost::asio::awaitable<trov_common::Result<trovs_http::http_client::HttpResponse>>
poll_http_post_json(PostAttempt attempt);

// The monotonic clock the chain's warning throttles read; empty: the steady clock.
void SetPostThrottleClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace corvend_remote::common
