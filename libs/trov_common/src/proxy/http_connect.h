#pragma once

// The pure parts of the HTTP CONNECT exchange: the request text, the response-head line
// collector (4096-byte limit, enforced while a line is still arriving) and a strict
// HTTP/1.x response-head parser with 16 header slots. No I/O; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "libs/trov_common/src/proxy/proxy_failure.h"
#include "libs/trov_common/src/proxy/proxy_kind.h"

namespace trov_common::proxy {

inline constexpr std::size_t kMaxResponseHeadLength = 4096;
inline constexpr std::size_t kResponseHeaderSlots = 16;

// "CONNECT host:port HTTP/1.1", "Host: host:port", the Basic proxy authorization when the
// proxy has credentials, and the empty line; every line ends with CR LF.
std::string build_connect_request(const ProxyKind& proxy, std::string_view host,
                                  std::uint16_t port);

// Collects the response head one line at a time until a line leaves it ending with
// "\r\n\r\n". Never holds more than kMaxResponseHeadLength + 1 bytes.
class HeadCollector {
 public:
  enum class State : std::uint8_t { NeedMore, Done, Failed };

  // Takes bytes from `data` up to the end of the head; returns how many it took (the rest
  // belongs to the tunnel). Does nothing once done or failed.
  std::size_t feed(std::string_view data);
  // The stream ended before the head did.
  void end_of_stream();

  State state() const noexcept { return state_; }
  const std::string& head() const noexcept { return head_; }
  // Meaningful only in the Failed state.
  const ProxyFailure& failure() const noexcept { return failure_; }

 private:
  void fail_with(ProxyFailure failure);

  State state_ = State::NeedMore;
  std::string head_;
  std::size_t line_start_ = 0;
  ProxyFailure failure_ = ProxyFailure::end_of_file();
};

struct ResponseHead {
  std::uint8_t minor_version = 1;
  std::uint16_t status = 0;
  std::string reason;
  std::size_t header_count = 0;
};

// Parses a whole response head. None when it holds only empty lines (no status code).
tl::expected<std::optional<ResponseHead>, HttpParseError> parse_response_head(
    std::string_view head, std::size_t max_headers = kResponseHeaderSlots);

// What the exchange makes of a collected head: success for status 200, else the failure.
tl::expected<void, ProxyFailure> check_connect_response(std::string_view head);

}  // namespace trov_common::proxy
