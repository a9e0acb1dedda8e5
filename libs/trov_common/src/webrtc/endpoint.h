#pragma once

// The "webrtc://" endpoint text: Base64 of a compact JSON object carrying one session
// description whose SDP has no candidate lines. Pure functions; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::webrtc {

inline constexpr char kEndpointPrefix[] = "webrtc://";
// Longer endpoints may not fit the single UDP datagram some signalling paths use.
inline constexpr std::size_t ENDPOINT_UDP_BUDGET = 1024;

// The five kinds of session description, by the words the JSON form uses.
enum class SdpType : std::uint8_t { Unspecified, Offer, Pranswer, Answer, Rollback };

// "Unspecified", "offer", "pranswer", "answer" or "rollback".
std::string_view sdp_type_word(SdpType type) noexcept;

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

// `sdp` without its candidate and end-of-candidates lines, every line ending in CR LF.
std::string trim_candidate_lines(std::string_view sdp);

// "webrtc://" + Base64 of {"ice_policy":"all","sdp":...,"type":...}; "ice_policy" only when
// `relay_only` is false.
Result<std::string> encode_webrtc_endpoint(const SessionDescription& description, bool relay_only);

// The JSON text an endpoint carries, unparsed (empty for "webrtc://" alone).
Result<std::string> decode_webrtc_endpoint(std::string_view endpoint);

// Reads the JSON text of an endpoint: an object with "type" and "sdp" exactly once each
// (other keys skipped), or the array [type, sdp]; the type word must match exactly.
Result<SessionDescription> read_endpoint_description(std::string_view json);

}  // namespace trov_common::webrtc
