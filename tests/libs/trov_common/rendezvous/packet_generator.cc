#include "tests/libs/trov_common/rendezvous/packet_generator.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/libs/trov_common/rendezvous/packet_members.h"

namespace trov_common::rendezvous::testing {
namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T, std::size_t N>
const T& pick(std::mt19937_64& rng, const std::array<T, N>& pool) {
  return pool[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

bool chance(std::mt19937_64& rng, double p) { return std::bernoulli_distribution(p)(rng); }

const std::array<std::int32_t, 8> kInt32 = {0,
                                            1,
                                            -1,
                                            127,
                                            128,
                                            300,
                                            std::numeric_limits<std::int32_t>::max(),
                                            std::numeric_limits<std::int32_t>::min()};
const std::array<std::int64_t, 6> kInt64 = {0,
                                            1,
                                            -1,
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min(),
                                            1LL << 40};
const std::array<std::uint32_t, 5> kUint32 = {0, 1, 127, 128, 0xFFFFFFFFu};
const std::array<std::string, 8> kTexts = {"",
                                           "a",
                                           "POST",
                                           "h\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           std::string(200, 'x'),
                                           std::string(1, '\0')};
const std::array<std::string, 5> kBlobs = {"", std::string(1, '\0'), "\xFF\xFE", "\xC0\x80",
                                           std::string(300, '\x01')};
const std::array<std::uint64_t, 4> kVarints = {0, 1, 300,
                                               std::numeric_limits<std::uint64_t>::max()};

Bytes blob(std::mt19937_64& rng) {
  const std::string& b = pick(rng, kBlobs);
  return Bytes::copy_of({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

// Unrecognised fields under numbers from `numbers`, each of any of the four wire types.
template <std::size_t N>
void add_unknown(std::mt19937_64& rng, UnknownFields& unknown,
                 const std::array<std::uint32_t, N>& numbers) {
  if (!chance(rng, 0.4)) return;
  const int count = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int i = 0; i < count; ++i) {
    UnknownField u;
    u.number = pick(rng, numbers);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
        u.wire_type = WireType::kVarint;
        u.value = pick(rng, kVarints);
        break;
      case 1:
        u.wire_type = WireType::kFixed64;
        u.value = rng();
        break;
      case 2:
        u.wire_type = WireType::kDelimited;
        u.bytes = blob(rng);
        break;
      default:
        u.wire_type = WireType::kFixed32;
        u.value = rng() & 0xFFFFFFFFu;
        break;
    }
    unknown.push_back(std::move(u));
  }
}

template <class T>
T random_value(std::mt19937_64& rng);

template <class M>
void fill(std::mt19937_64& rng, M& m);

template <class T>
T random_value(std::mt19937_64& rng) {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return pick(rng, kInt32);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return pick(rng, kInt64);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return pick(rng, kUint32);
  } else if constexpr (std::is_same_v<T, bool>) {
    return chance(rng, 0.5);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return pick(rng, kTexts);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return blob(rng);
  } else {
    T m{};
    fill(rng, m);
    return m;
  }
}

struct Filler {
  std::mt19937_64& rng;

  template <class T>
  void operator()(const char*, T& v) {
    if constexpr (requires { v.has_value(); }) {
      using V = typename T::value_type;
      if (chance(rng, 0.6)) v = chance(rng, 0.7) ? random_value<V>(rng) : V{};
    } else if constexpr (IsVector<T>::value) {
      static constexpr std::array<int, 3> kCounts = {0, 1, 3};
      for (int i = pick(rng, kCounts); i > 0; --i) {
        v.push_back(random_value<typename T::value_type>(rng));
      }
    } else if (chance(rng, 0.7)) {
      v = random_value<T>(rng);
    }
  }

  template <class Variant>
  void choice(const char*, Variant& v, const char*, const char*) {
    using A = std::variant_alternative_t<1, Variant>;
    using B = std::variant_alternative_t<2, Variant>;
    // The set member is kept whatever its value: 0, false and empty included.
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
      case 1:
        v.template emplace<1>(chance(rng, 0.4) ? A{} : random_value<A>(rng));
        break;
      case 2:
        v.template emplace<2>(chance(rng, 0.4) ? B{} : random_value<B>(rng));
        break;
      default:
        break;
    }
  }
};

// No member message defines a field above 12.
const std::array<std::uint32_t, 5> kMemberUnknownNumbers = {13, 15, 30, 1000, 0x1FFFFFFF};

template <class M>
void fill(std::mt19937_64& rng, M& m) {
  visit_members(m, Filler{rng});
  add_unknown(rng, m.unknown, kMemberUnknownNumbers);
}

template <std::size_t Index>
void emplace_alternative(std::mt19937_64& rng, RendezvousPacket::Alternatives& alternative) {
  auto& member = alternative.template emplace<Index>();
  fill(rng, member);
}

template <std::size_t... I>
void emplace_alternative_at(std::mt19937_64& rng, std::size_t index,
                            RendezvousPacket::Alternatives& alternative,
                            std::index_sequence<I...>) {
  ((index == I + 1 ? (emplace_alternative<I + 1>(rng, alternative), true) : false) || ...);
}

}  // namespace

RendezvousPacket random_packet(std::mt19937_64& rng) {
  RendezvousPacket packet;
  const auto index = std::uniform_int_distribution<std::size_t>(0, 24)(rng);
  emplace_alternative_at(rng, index, packet.alternative, std::make_index_sequence<24>{});
  // Fields 1 to 5 and above 29 are free at the packet level, and so is every field number
  // of a wire type other than length-delimited; the generator uses the free numbers only.
  static const std::array<std::uint32_t, 6> kPacketNumbers = {1, 3, 5, 30, 1000, 0x1FFFFFFF};
  add_unknown(rng, packet.unknown, kPacketNumbers);
  return packet;
}

}  // namespace trov_common::rendezvous::testing
