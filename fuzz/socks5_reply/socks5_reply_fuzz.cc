// Feeds arbitrary bytes to the SOCKS5 reply readers the way the handshake reads them: the
// reply's size from its first bytes, then exactly that many bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/trov_common/src/proxy/socks5.h"

namespace {

using namespace trov_common::proxy;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)socks5_read_method(input.substr(0, 2), true);
  (void)socks5_read_auth(input.substr(0, 2));
  auto need = socks5_reply_size(input.substr(0, 5));
  if (!need) return 0;
  check(*need >= 5 && *need <= kSocks5MaxReply);
  if (*need > input.size()) return 0;
  auto reply = socks5_read_reply(input.substr(0, *need));
  if (reply) (void)socks5_connect_request(*reply);
  return 0;
}
