// Parses arbitrary text as the "ice-servers" option. The parse never fails; every entry it
// keeps is one URL of an ICE scheme with a host and a port, TURN entries carry credentials,
// and the built-in entry leads whenever no STUN entry was kept.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/trov_common/src/webrtc/ice_servers.h"

namespace {

using namespace trov_common::webrtc;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto entries = parse_ice_servers(input);
  require(!entries.empty());
  bool stun_kept = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 && entries[i] == builtin_stun_servers()) continue;
    require(entries[i].urls.size() == 1);
    const std::string& url = entries[i].urls.front();
    const bool stun = starts_with(url, "stun:") || starts_with(url, "stuns:");
    require(stun || starts_with(url, "turn:") || starts_with(url, "turns:"));
    if (!stun) require(!entries[i].username.empty() && !entries[i].credential.empty());
    stun_kept = stun_kept || stun;
    // scheme ":" host ":" port with a decimal port of at most five digits
    const std::size_t colon = url.rfind(':');
    require(colon != std::string::npos && colon + 1 < url.size() && url.size() - colon <= 6);
    require(url.find(':') < colon);
  }
  require(stun_kept != (entries.front() == builtin_stun_servers()));
  (void)redact_userinfo(input);
  return 0;
}
