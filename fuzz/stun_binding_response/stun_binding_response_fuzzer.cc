// The STUN Binding response reader on a transaction id (the first 12 bytes) and a datagram
// (the rest): it must never read past the datagram, and an address comes only from a
// well-formed success response for that id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/common/stun/stun_message.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  corvend_remote::common::StunTransactionId id;
  std::copy(data, data + 12, id.begin());
  // A copy of exactly the datagram's size, so any read past it is caught.
  const std::vector<std::uint8_t> datagram(data + 12, data + size);
  const auto result = corvend_remote::common::parse_stun_binding_response(datagram, id);
  if (result) {
    check(datagram.size() >= 20 && datagram.size() % 4 == 0);
    check(datagram[0] == 0x01 && datagram[1] == 0x01);
    check(std::equal(id.begin(), id.end(), datagram.begin() + 8));
    check(result->address().is_v4() || result->address().is_v6());
  } else {
    check(!result.error().text().empty());
  }
  return 0;
}
