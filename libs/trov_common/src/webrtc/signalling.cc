/*
 * Turns signalling texts into calls on a link's peer connection, and hands out the local
 * candidates queued on the link. An answer is decoded, parsed and checked for its type before the
 * peer connection is touched. A remote candidate takes a similar path: the JSON is read, its text
 * is checked and stripped of its prefix, and the rest goes to the peer. Failures travel back as
 * results, so each step runs only when the one before it succeeded.
 */
#include "libs/trov_common/src/webrtc/signalling.h"

#include "libs/trov_common/src/json/decode_error.h"
#include "libs/trov_common/src/json/reader.h"
#include "libs/trov_common/src/webrtc/endpoint.h"

namespace trov_common::webrtc {
namespace {

constexpr std::string_view kCandidatePrefix = "candidate:";

// Walks the whole object rather than stopping at the wanted key, so a second `candidate` is
// noticed and other fields are skipped whatever their type. The caller still has to call finish()
// on the reader.
json::DecodeResult<std::string> read_candidate_text(json::Reader& reader) {
  if (reader.peek() != json::ValueKind::kObject)
    return tl::unexpected(reader.type_error("an object"));
  TROV_JSON_TRY(reader.begin_object());
  json::Seq seq;
  std::string_view key;
  std::optional<std::string> candidate;
  while (true) {
    // Taken before next_key moves on, so the duplicate error points ahead of the repeated key.
    const std::size_t at = reader.position();
    TROV_JSON_ASSIGN(const bool more, reader.next_key(seq, key));
    if (!more) break;
    if (key == "candidate") {
      if (candidate) {
        return json::decode_fail(json::ErrorKind::kDuplicateField, at, "`candidate` once");
      }
      TROV_JSON_ASSIGN(candidate, reader.read_string());
    } else {
      TROV_JSON_TRY(reader.skip_value());
    }
  }
  if (!candidate) {
    return json::decode_fail(json::ErrorKind::kMissingField, reader.position(), "`candidate`");
  }
  return std::move(*candidate);
}

}  // namespace

boost::asio::awaitable<Status> apply_remote_answer(WebRtcLink& link, std::string_view endpoint) {
  auto json = decode_webrtc_endpoint(endpoint);
  if (!json) co_return tl::unexpected(json.error());
  auto description = read_endpoint_description(*json);
  if (!description) co_return tl::unexpected(description.error());
  if (description->type != SdpType::Answer) co_return fail("WebRTC endpoint holds no answer");
  co_return co_await link.peer->set_remote_description(std::move(*description));
}

Result<IceCandidate> read_candidate_json(std::string_view json) {
  auto reader = json::Reader::open(json);
  if (!reader) return tl::unexpected(json::to_error(reader.error()));
  auto text = read_candidate_text(*reader);
  if (!text) return tl::unexpected(json::to_error(text.error()));
  if (auto end = reader->finish(); !end) return tl::unexpected(json::to_error(end.error()));
  // Text shorter than the prefix simply compares unequal, and the bare prefix is refused too.
  // "candidate:1 1 udp" passes and leaves "1 1 udp".
  if (text->substr(0, kCandidatePrefix.size()) != kCandidatePrefix ||
      text->size() == kCandidatePrefix.size()) {
    return fail("ICE candidate does not begin with \"candidate:\"");
  }
  // An SDP attribute is a single line, so a break inside it would begin another line.
  if (text->find_first_of("\r\n") != std::string::npos) {
    return fail("ICE candidate holds a line break");
  }
  return IceCandidate{text->substr(kCandidatePrefix.size())};
}

boost::asio::awaitable<Status> add_remote_candidate(WebRtcLink& link, std::string_view json) {
  auto candidate = read_candidate_json(json);
  if (!candidate) co_return tl::unexpected(candidate.error());
  co_return co_await link.peer->add_remote_candidate(std::move(*candidate));
}

boost::asio::awaitable<std::optional<std::string>> next_local_candidate(WebRtcLink& link) {
  auto queue = co_await link.local_candidates->lock();
  co_return co_await queue->recv();
}

}  // namespace trov_common::webrtc
