// Decodes arbitrary text as an endpoint, reads what it carries and takes the fingerprint of its
// SDP; the same text is also taken as SDP directly. Every failure must be one of the known
// texts, and re-encoding a description that was read must give back its trimmed SDP.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/trov_common/src/webrtc/endpoint.h"
#include "libs/trov_common/src/webrtc/sdp.h"

namespace {

using namespace trov_common::webrtc;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void check_fingerprint(std::string_view sdp) {
  auto fingerprint = sdp_fingerprint(sdp);
  if (fingerprint) {
    require(sdp.find("fingerprint") != std::string_view::npos);
    return;
  }
  const std::string& text = fingerprint.error().text();
  require(text == "SDP fingerprint attribute not found" ||
          text == "SDP does not begin with a v= line" || text.rfind("SDP line ", 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_fingerprint(input);

  auto json = decode_webrtc_endpoint(input);
  if (!json) {
    const std::string& text = json.error().text();
    require(text == "Invalid WebRTC endpoint format" || text == "Failed to decode Base64 SDP" ||
            text == "Failed to convert decoded bytes to UTF-8");
    return 0;
  }
  auto description = read_endpoint_description(*json);
  if (!description) return 0;
  check_fingerprint(description->sdp);

  for (const bool relay_only : {false, true}) {
    auto endpoint = encode_webrtc_endpoint(*description, relay_only);
    require(endpoint.has_value());
    auto again = decode_webrtc_endpoint(*endpoint);
    require(again.has_value());
    auto reread = read_endpoint_description(*again);
    require(reread.has_value());
    require(reread->type == description->type);
    require(reread->sdp == trim_candidate_lines(description->sdp));
    require(trim_candidate_lines(reread->sdp) == reread->sdp);
  }
  return 0;
}
