// Feeds arbitrary text to the proxy-setting parser (URL step, credentials) and to the
// destination parser; a parsed URL must serialise to a text that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/trov_common/src/proxy/http_connect.h"
#include "libs/trov_common/src/proxy/proxy_kind.h"
#include "libs/trov_common/src/proxy/url.h"

namespace {

using namespace trov_common::proxy;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = parse_url(text)) {
    const std::string once = url->serialize();
    auto again = parse_url(once);
    check(again.has_value());
    check(again->serialize() == once);
  }

  // No lookups here: a SOCKS5 host name is answered by a fixed address.
  const Resolver none = [](const std::string&, std::uint16_t port)
      -> tl::expected<std::vector<SocketAddress>, IoError> {
    return std::vector<SocketAddress>{{boost::asio::ip::address_v4::loopback(), port}};
  };
  if (auto proxy = parse_proxy_url(text, 1000, none)) {
    (void)proxy_authority(*proxy);
    (void)proxy_host_name(*proxy);
    attach_proxy_credentials(*proxy, "u", "p");
    (void)build_connect_request(*proxy, "h", 1);
  } else {
    (void)proxy.error().display();
    (void)proxy.error().debug();
  }

  if (auto target = target_from_text(text)) {
    const auto [host, port] = target_host_and_port(*target);
    const std::string request = build_connect_request(ProxyKind{}, host, port);
    // A destination never adds a line to the request.
    std::size_t lines = 0;
    for (std::size_t at = request.find("\r\n"); at != std::string::npos;
         at = request.find("\r\n", at + 2)) {
      ++lines;
    }
    check(lines == 3);
  }
  (void)split_host_port(text, 80);
  return 0;
}
