#pragma once

// JSON POST requests to our API server, over HTTP(S) and, when that fails or answers 5xx, by
// the tunnel through a freshly secured rendezvous connection. Every operation runs as a task
// on the caller's loop; nothing is pooled between requests. Logs under
// "corvend_remote::common".

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/rendezvous/rendezvous_messages.h"
#include "src/common/api_request/api_url.h"

namespace corvend_remote::common {

inline constexpr std::string_view kTunnelNotSecured = "TCP proxy connection not secured";

struct HttpPostAnswer {
  std::uint16_t status = 0;
  std::string body;  // decoded text
};

// The tunnel's time limits: the whole exchange, and the connect.
struct TunnelLimits {
  std::uint64_t exchange_ms = 36000;
  std::uint64_t connect_ms = 18000;
};

// One POST along the TLS choice chain for `url`; the answer of any status, or the error.
boost::asio::awaitable<trov_common::Result<HttpPostAnswer>> http_post_json(
    std::string url, std::vector<std::uint8_t> body, std::string extra_header);

// The request through the rendezvous server; the answer's `HttpRelayResponse`.
boost::asio::awaitable<trov_common::Result<trov_common::rendezvous::HttpRelayResponse>>
relay_http_over_rendezvous(std::vector<trov_common::rendezvous::HttpRelayHeader> headers,
                           std::string method, std::string url, std::vector<std::uint8_t> body,
                           TunnelLimits limits = {});

// A POST through the tunnel; the answer body as text, or the error.
boost::asio::awaitable<trov_common::Result<std::string>> tunnel_http_request(
    std::string url, std::vector<std::uint8_t> body, std::string extra_header,
    TunnelLimits limits = {});

// The API request: HTTP first (or the tunnel only, when the build says so), the tunnel as
// fallback for our own API host. The answer body as text (a 5xx body too), or the error.
boost::asio::awaitable<trov_common::Result<std::string>> send_api_request(
    std::string url, std::vector<std::uint8_t> body, std::string extra_header,
    TunnelLimits limits = {});

// The monotonic clock of the three warning throttles; empty: the steady clock.
void SetApiThrottleClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace corvend_remote::common
