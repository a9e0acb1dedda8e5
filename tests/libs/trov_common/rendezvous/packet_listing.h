#pragma once

// A packet as a JSON value of its members by name, in the shape the Python test peer gives
// from the message descriptors: {"union": null | {<alternative>: <message>}, "unknown": [...]};
// a message lists every field (bytes as lower-case hex, absent messages as null), its nested
// choice as "choice": null | {<field>: value}, and "unknown": [[number, wire type, value]].

#include <nlohmann/json.hpp>

#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"

namespace trov_common::rendezvous::testing {

nlohmann::json list_packet(const RendezvousPacket& packet);

}  // namespace trov_common::rendezvous::testing
