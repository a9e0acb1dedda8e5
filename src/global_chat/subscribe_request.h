#pragma once

// The values of the three subscribe commands. Pure functions; any thread may call them.

#include <optional>
#include <string>
#include <string_view>

namespace corvend_remote::global_chat {

inline constexpr std::size_t kMaxSubscribeAccountBytes = 128;
inline constexpr std::size_t kMaxSubscribeAfterIdBytes = 128;
inline constexpr std::size_t kMaxSubscribeHostBytes = 256;

// A decoded subscribe request.
struct SubscribeRequest {
  std::string account;
  std::optional<std::string> after_id;
  std::optional<std::string> cursor_key;  // "host:" + host
  bool operator==(const SubscribeRequest&) const = default;
};

// The request of a subscribe command's value; none when malformed or outside the limits.
std::optional<SubscribeRequest> decode_subscribe_request(std::string_view command,
                                                         std::string_view value);

}  // namespace corvend_remote::global_chat
