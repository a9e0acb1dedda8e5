#pragma once

// What carries a session's descriptions and candidates between the two sides, beside the
// endpoint texts: applying the answer on the offering side, adding a remote candidate and
// reading the local ones. Nothing in the service calls these; tests and signalling tools do.
// Any executor may await them.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/webrtc/link.h"

namespace trov_common::webrtc {

// Sets the answer that `endpoint` carries as the offering side's remote description.
boost::asio::awaitable<Status> apply_remote_answer(WebRtcLink& link, std::string_view endpoint);

// Reads a candidate as the other side forwarded it ({"candidate":"candidate:...",...}).
Result<IceCandidate> read_candidate_json(std::string_view json);

// Adds a candidate in that form to the link's peer connection.
boost::asio::awaitable<Status> add_remote_candidate(WebRtcLink& link, std::string_view json);

// The next local candidate text; none once gathering ended and the queue is empty.
boost::asio::awaitable<std::optional<std::string>> next_local_candidate(WebRtcLink& link);

}  // namespace trov_common::webrtc
