#pragma once

// The packet of the rendezvous protocol (one per frame) and its Protocol Buffers codec. The
// codec is hand-written so that every encoder meeting these rules writes the same bytes and
// every decoder accepts and refuses the same inputs. Pure functions: any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/bytes_codec/byte_buffer.h"
#include "libs/trov_common/src/rendezvous/rendezvous_messages.h"

namespace trov_common::rendezvous {

// Packet field numbers of the alternatives the service builds or reads.
inline constexpr int kServerListUpdateField = 14;
inline constexpr int kNatProbeField = 20;
inline constexpr int kNatProbeReplyField = 21;
inline constexpr int kKeyAgreementField = 25;
inline constexpr int kHttpRelayRequestField = 27;
inline constexpr int kHttpRelayResponseField = 28;
inline constexpr int kFirstAlternativeField = 6;
inline constexpr int kLastAlternativeField = 29;

struct RendezvousPacket {
  // Index 0 is no alternative; index i is the alternative on packet field i + 5. Fields 17 and
  // 26 both carry a StringBox and stay apart by their index.
  using Alternatives =
      std::variant<std::monostate, Alternative6, Alternative7, Alternative8, Alternative9,
                   Alternative10, Alternative11, Alternative12, Alternative13, ServerListUpdate,
                   Alternative15, Alternative16, StringBox, Alternative18, Alternative19, NatProbe,
                   NatProbeReply, Alternative22, Alternative23, Alternative24, KeyAgreement,
                   StringBox, HttpRelayRequest, HttpRelayResponse, Alternative29>;
  template <int Field>
  using AlternativeType =
      std::variant_alternative_t<static_cast<std::size_t>(Field - 5), Alternatives>;

  Alternatives alternative;
  UnknownFields unknown;

  // The packet with `member` as its alternative; for every member type but StringBox.
  template <class T>
  static RendezvousPacket of(T member) {
    RendezvousPacket packet;
    packet.alternative = std::move(member);
    return packet;
  }
  // The packet with `member` as the alternative on packet field `Field`.
  template <int Field>
  static RendezvousPacket with(AlternativeType<Field> member) {
    RendezvousPacket packet;
    packet.alternative.emplace<static_cast<std::size_t>(Field - 5)>(std::move(member));
    return packet;
  }

  // The packet field of the alternative, 0 for none.
  int alternative_field() const noexcept {
    return alternative.index() == 0 ? 0 : static_cast<int>(alternative.index()) + 5;
  }
  bool has_alternative() const noexcept { return alternative.index() != 0; }

  // The alternative when it is of type `T` (not StringBox), else null.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&alternative);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&alternative);
  }
  // The alternative when it is the one on packet field `Field`, else null.
  template <int Field>
  const AlternativeType<Field>* get_if_field() const noexcept {
    return std::get_if<static_cast<std::size_t>(Field - 5)>(&alternative);
  }

  bool operator==(const RendezvousPacket&) const = default;
};

// The packet's encoding in a buffer of exactly its size. Fails, writing nothing, when a string
// is not well-formed UTF-8 or a message's size does not fit in 32 bits.
Result<std::vector<std::uint8_t>> encode_rendezvous_packet(const RendezvousPacket& packet);

// The packet in one complete frame body (possibly empty), or one error and no packet. Bytes
// fields share `frame`'s storage.
Result<RendezvousPacket> decode_rendezvous_packet(const Bytes& frame);
// As above for bytes that are copied once into storage of their own.
Result<RendezvousPacket> decode_rendezvous_packet(std::span<const std::uint8_t> frame);

// SignedKeyParams on its own, by the same rules.
Result<std::vector<std::uint8_t>> encode_signed_key_params(const SignedKeyParams& params);
Result<SignedKeyParams> decode_signed_key_params(const Bytes& bytes);

}  // namespace trov_common::rendezvous
