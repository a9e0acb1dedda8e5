// Decodes arbitrary bytes as a rendezvous packet; every packet that decodes must encode, decode
// again to an equal packet, and encode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"

namespace {

namespace rendezvous = trov_common::rendezvous;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = rendezvous::decode_rendezvous_packet(std::span<const std::uint8_t>(data, size));
  if (!packet) return 0;
  auto encoded = rendezvous::encode_rendezvous_packet(*packet);
  check(encoded.has_value());
  auto again = rendezvous::decode_rendezvous_packet(std::span<const std::uint8_t>(*encoded));
  check(again.has_value() && *again == *packet);
  auto reencoded = rendezvous::encode_rendezvous_packet(*again);
  check(reencoded.has_value() && *reencoded == *encoded);
  return 0;
}
