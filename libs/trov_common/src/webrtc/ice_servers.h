#pragma once

// The ICE server list of a WebRTC session, from the "ice-servers" option. Any thread may call
// these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov_common::webrtc {

inline constexpr std::uint16_t DEFAULT_ICE_PORT = 3478;

struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServerEntry&) const = default;
};

// The one entry of the built-in public STUN servers (build settings, see README.md).
const IceServerEntry& builtin_stun_servers();

// What the URL parser keeps of an ICE server item (a URL of a non-special scheme).
struct IceUrl {
  std::string scheme;     // lower case
  bool has_host = false;  // authority form ("scheme://...")
  std::string host;       // serialised host: opaque hosts keep their case, IPv6 in brackets
  std::optional<std::uint16_t> port;
  std::string username;  // as written (percent-encoded); empty when none
  std::string password;
  std::string path;  // the path text (plain form), without query and fragment
};

// Parses `text` as a URL the way web browsers do for non-special schemes; none on failure.
std::optional<IceUrl> parse_ice_url(std::string_view text);

// Percent-decodes `text`; bytes that are not UTF-8 afterwards become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// "text" when it holds no "@", else "***" followed by the text from its last "@" on.
std::string redact_userinfo(std::string_view text);

// The entries of `option` (comma-separated URLs) in order, behind the built-in STUN entry
// when no STUN entry results. Never fails; rejected items are logged or skipped.
std::vector<IceServerEntry> parse_ice_servers(std::string_view option);

// parse_ice_servers of the option "ice-servers".
std::vector<IceServerEntry> configured_ice_servers();

}  // namespace trov_common::webrtc
