// Feeds arbitrary answer bodies to the switch grant's answer reader: only a body that is not
// JSON carries a parser error, and nothing reads past the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/trovs_http/sync/switch_grant_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvend_remote::trovs_http::sync::GrantAnswer;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const GrantAnswer answer = corvend_remote::trovs_http::sync::read_switch_grant_answer(body);
  if ((answer.kind == GrantAnswer::Kind::kInvalid) == answer.error.empty()) __builtin_trap();
  if (answer.kind != GrantAnswer::Kind::kRetryWithServerTime && answer.server_time != 0) {
    __builtin_trap();
  }
  return 0;
}
