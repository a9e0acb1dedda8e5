// Feeds arbitrary addresses and option values to the WebSocket URL rewriting. The input is
// "allow-websocket\napi-server\ncustom-rendezvous-server\naddress"; the result must be the
// address unchanged or a ws:// or wss:// URL, and the splitter must agree with it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/websocket/websocket_url.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trov_common;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string allow(next_line(text));
  const std::string api(next_line(text));
  const std::string server(next_line(text));
  const std::string_view address = text;
  config::override_options().set("allow-websocket", allow);
  config::override_options().set("api-server", api);
  config::override_options().set("custom-rendezvous-server", server);

  const std::string url = websocket::websocket_url_for(address);
  check(url == address || url.starts_with("ws://") || url.starts_with("wss://"));
  if (allow != "Y") check(url == address);
  if (url != address) check(websocket::split_host_port(address).has_value());
  if (const auto split = websocket::split_host_port(address)) check(split->second > 0);
  return 0;
}
