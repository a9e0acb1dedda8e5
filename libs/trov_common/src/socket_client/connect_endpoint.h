#pragma once

// Opens a network stream to an endpoint, choosing the transport from its text: "webrtc://"
// endpoints get a WebRTC link, texts that are (or rewrite into) "ws://" or "wss://" URLs a
// WebSocket link, everything else the TCP route. One asynchronous task on the caller's loop.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/stream/net_stream.h"

namespace trov_common::socket_client {

// The chosen transport gets `timeout_ms` as it applies it; its errors come back unchanged and
// no other transport is tried.
boost::asio::awaitable<Result<stream::NetStream>> connect_endpoint(std::string endpoint,
                                                                   std::uint64_t timeout_ms);

}  // namespace trov_common::socket_client
