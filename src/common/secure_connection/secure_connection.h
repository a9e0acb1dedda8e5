#pragma once

// The key agreement that secures a fresh rendezvous connection before anything else is sent:
// the server's signed offer is checked against its long-term key, a fresh session key is
// sealed to it, and frame encryption is switched on. Runs as a task on the loop that owns the
// stream; the stream is used by nothing else meanwhile.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/stream/net_stream.h"

namespace corvend_remote::common {

enum class SecureOutcome {
  kSecured,
  kNotSecured,  // the server did not open with a key offer; frames stay plain
};

// The rendezvous server's long-term key text: the option "key" (local) or the main IPC
// channel's option map; the built-in key when that is empty, so verification never lapses.
boost::asio::awaitable<std::string> rendezvous_server_key(bool local);

// Secures `stream` (see above). `min_version` 1 refuses servers without per-direction keys;
// `log` reports "Connection secured".
boost::asio::awaitable<trov_common::Result<SecureOutcome>> secure_rendezvous_connection(
    trov_common::stream::NetStream& stream, std::string server_key, std::uint32_t min_version,
    bool log);

}  // namespace corvend_remote::common
