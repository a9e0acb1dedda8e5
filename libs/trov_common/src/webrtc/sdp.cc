/*
 * Walks the text once, line by line, collecting attributes under the session until an m= line
 * opens a section, and under the newest section after that. The fingerprint search runs on that
 * result, so malformed text fails with the parser's error before the search starts.
 */
#include "libs/trov_common/src/webrtc/sdp.h"

#include <fmt/core.h>

namespace trov_common::webrtc {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

SdpAttribute attribute_of(std::string_view text) {
  // Only the first colon splits: "fingerprint:sha-256 AB:CD" gives the value "sha-256 AB:CD". "x:"
  // has an empty value, while "x" has none.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace

Result<SdpSession> parse_sdp(std::string_view sdp) {
  SdpSession session;
  SdpMediaSection* media = nullptr;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    std::string_view line =
        sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A closing line break puts at on sdp.size() and ends the loop, so no empty last line is
    // tested; an empty line in between fails below.
    at = end == std::string_view::npos ? sdp.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    if (line.size() < 2 || !is_ascii_letter(line[0]) || line[1] != '=') {
      return fail(fmt::format("SDP line {} is not of the form x=value", number));
    }
    if (number == 1 && line[0] != 'v') return fail("SDP does not begin with a v= line");
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      session.media.push_back({std::string(value.substr(0, value.find(' '))), {}});
      // Taken afresh after each push_back, since growth can move the sections and leave an older
      // pointer dangling.
      media = &session.media.back();
    } else if (line[0] == 'a') {
      (media ? media->attributes : session.attributes).push_back(attribute_of(value));
    }
  }
  if (number == 0) return fail("SDP does not begin with a v= line");
  return session;
}

Result<std::string> sdp_fingerprint(std::string_view sdp) {
  auto session = parse_sdp(sdp);
  if (!session) return tl::unexpected(session.error());
  for (const SdpAttribute& attribute : session->attributes) {
    if (attribute.key != "fingerprint") continue;
    if (attribute.value) return *attribute.value;
    break;
  }
  for (const SdpMediaSection& media : session->media) {
    if (media.media_type != "application") continue;
    for (const SdpAttribute& attribute : media.attributes) {
      if (attribute.key != "fingerprint") continue;
      if (attribute.value) return *attribute.value;
      // Ends the search of this section only; a later application section may still supply the
      // value.
      break;
    }
  }
  return fail("SDP fingerprint attribute not found");
}

}  // namespace trov_common::webrtc
