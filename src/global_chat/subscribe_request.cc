/*
 * Decodes the value of a subscribe command into a SubscribeRequest, or none if its form or size is
 * wrong. Plain "subscribe" takes the value as the account itself, while the other two commands
 * expect a JSON array of exact length. The branches only fill in the request; the limits on
 * account and after_id are checked once at the end for all of them.
 */
#include "src/global_chat/subscribe_request.h"

#include "libs/trov_common/src/json/buffered_value.h"
#include "src/global_chat/attachments/records.h"

namespace corvend_remote::global_chat {
namespace {

using trov_common::json::BufferedValue;

// The elements of a JSON array of exactly `n` elements, or none.
std::optional<BufferedValue::Array> array_of(std::string_view value, std::size_t n) {
  auto parsed = attachments::parse_request_value(value);
  if (!parsed) return std::nullopt;
  auto elements = parsed->as_array();
  if (!elements || elements->size() != n) return std::nullopt;
  return BufferedValue::Array(elements->begin(), elements->end());
}

std::optional<std::string> string_of(const BufferedValue& v) {
  auto s = v.as_string();
  if (!s) return std::nullopt;
  return std::string(*s);
}

}  // namespace

std::optional<SubscribeRequest> decode_subscribe_request(std::string_view command,
                                                         std::string_view value) {
  SubscribeRequest request;
  if (command == "subscribe") {
    // Taken byte for byte, not as JSON, so quotes around it would become part of the account.
    request.account = std::string(value);
  } else if (command == "subscribe-after") {
    auto elements = array_of(value, 2);
    if (!elements) return std::nullopt;
    auto account = string_of((*elements)[0]);
    auto after = string_of((*elements)[1]);
    if (!account || !after) return std::nullopt;
    request.account = std::move(*account);
    request.after_id = std::move(*after);
  } else if (command == "subscribe-peer") {
    auto elements = array_of(value, 3);
    if (!elements) return std::nullopt;
    auto account = string_of((*elements)[0]);
    auto host = string_of((*elements)[1]);
    if (!account || !host) return std::nullopt;
    // The third element must be there but may be null: ["acc","mac",null] gives account "acc",
    // cursor_key "host:mac" and no after_id, while an array of two is refused.
    if (!(*elements)[2].is_null()) {
      auto after = string_of((*elements)[2]);
      if (!after) return std::nullopt;
      request.after_id = std::move(*after);
    }
    if (host->empty() || host->size() > kMaxSubscribeHostBytes) return std::nullopt;
    request.account = std::move(*account);
    request.cursor_key = "host:" + *host;
  } else {
    return std::nullopt;
  }
  // The limits count bytes and include the end value: 128 passes, 129 does not.
  if (request.account.empty() || request.account.size() > kMaxSubscribeAccountBytes) {
    return std::nullopt;
  }
  if (request.after_id && request.after_id->size() > kMaxSubscribeAfterIdBytes) {
    return std::nullopt;
  }
  return request;
}

}  // namespace corvend_remote::global_chat
