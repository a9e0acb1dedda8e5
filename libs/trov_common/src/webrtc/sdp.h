#pragma once

// A small SDP reader: the session-level attributes and the media sections, each with its
// media type and attributes. Enough to find a session's certificate fingerprint on any
// WebRTC stack, since stacks differ in what their own parsers accept. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::webrtc {

// One "a=" line: the key before the first ":", and the text after it when a ":" is present.
struct SdpAttribute {
  std::string key;
  std::optional<std::string> value;
};

struct SdpMediaSection {
  std::string media_type;  // the first word of the "m=" line
  std::vector<SdpAttribute> attributes;
};

struct SdpSession {
  std::vector<SdpAttribute> attributes;  // before the first "m=" line
  std::vector<SdpMediaSection> media;
};

// Lines end at LF with an optional CR before it; the first line must be "v=..." and every
// line "x=value" with x a letter. A final empty line (text ending in a line break) is fine.
Result<SdpSession> parse_sdp(std::string_view sdp);

// The value of the first "fingerprint" attribute with a value: session level first (a
// session-level one without a value ends that search), then the "application" sections.
Result<std::string> sdp_fingerprint(std::string_view sdp);

}  // namespace trov_common::webrtc
