/*
 * Encodes 3000 random packets, decodes each result and compares it with the original, then encodes
 * again and expects identical bytes. Replacements for the global operator new and delete count
 * allocations, but only around the first encoding, so generating and decoding do not distort the
 * count.
 */
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"
#include "tests/libs/trov_common/rendezvous/hex.h"
#include "tests/libs/trov_common/rendezvous/packet_generator.h"

// Counts the allocations of the calling thread while `counting` is set, to show that encoding
// allocates its output once and nothing else.
namespace {
std::atomic<bool> counting{false};
// Kept per thread so that allocations on other threads do not disturb the count.
thread_local std::size_t allocations = 0;
}  // namespace

// A size of 0 is raised to 1 because malloc(0) may return null, which would be taken for running
// out of memory.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace trov_common::rendezvous {
namespace {

TEST(RendezvousRoundTripTest, RandomPacketsDecodeToThemselvesFromOneExactAllocation) {
  const std::uint64_t seed = 20261226;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 3000; ++i) {
    const RendezvousPacket packet = testing::random_packet(rng);
    allocations = 0;
    counting = true;
    auto encoded = encode_rendezvous_packet(packet);
    counting = false;
    ASSERT_TRUE(encoded.has_value())
        << "seed " << seed << " packet " << i << ": " << encoded.error().message;
    // An empty packet encodes to no bytes and must not allocate at all.
    EXPECT_EQ(allocations, encoded->empty() ? 0u : 1u) << "packet " << i;
    EXPECT_EQ(encoded->capacity(), encoded->size()) << "packet " << i;

    auto decoded = decode_rendezvous_packet(Bytes::copy_of(*encoded));
    ASSERT_TRUE(decoded.has_value()) << "packet " << i << ": " << decoded.error().message;
    ASSERT_EQ(*decoded, packet) << "seed " << seed << " packet " << i;
    auto again = encode_rendezvous_packet(*decoded);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *encoded) << "packet " << i;
  }
}

}  // namespace
}  // namespace trov_common::rendezvous
