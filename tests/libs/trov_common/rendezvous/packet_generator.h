#pragma once

// Random rendezvous packets for round-trip and cross-checks: any alternative or none, every
// field type at its boundary values, nested messages absent, at their default or filled, nested
// choices holding nothing, a default or a value, and unrecognised fields of every wire type at
// every level, under numbers that no message defines.

#include <random>

#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"

namespace trov_common::rendezvous::testing {

RendezvousPacket random_packet(std::mt19937_64& rng);

}  // namespace trov_common::rendezvous::testing
