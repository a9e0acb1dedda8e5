/*
 * Turns rendezvous packets and signed key parameters into tag, length and value bytes, and back,
 * driven by compile-time schemas that tie field numbers to struct members. Encoding runs twice
 * over the same schema: a size pass that also records the first error, then a backward write into
 * a buffer of that size, so the two passes must agree byte for byte. Decoding walks a frame tag by
 * tag, offers each field to the schema and keeps what does not match as an unknown field, except
 * groups, which are dropped. Readers share one Decoder and advance a common position; the first
 * false return ends the decode and becomes the error text.
 */
#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "libs/trov_common/src/base/utf8.h"

namespace trov_common::rendezvous {
namespace {

// ---- Schemas: each message's fields in write order (ascending, a nested choice last) ----

template <std::uint32_t Number, auto Member>
struct Field {
  static constexpr std::uint32_t number = Number;
  static constexpr auto member = Member;
};

// A nested choice over two fields: variant index 1 is field `First`, index 2 field `Second`.
template <auto Member, std::uint32_t First, std::uint32_t Second>
struct Choice {
  static constexpr auto member = Member;
  static constexpr std::uint32_t first = First;
  static constexpr std::uint32_t second = Second;
};

// Carries the field types as a parameter pack only; the functions below take an empty instance of
// it to deduce the pack.
template <class... Fields>
struct FieldList {};

// The primary template has no `Fields`, and that absence is what makes kIsMessage false for
// strings, numbers and other types without a schema.
template <class M>
struct Schema {};

// A member left out of its list is skipped on encoding, and its wire field lands in `unknown` on
// decoding. The list order is the byte order of the output. `unknown` itself is not listed,
// because message_size, write_message_before and decode_message handle it apart. The stringized
// type name appears in error texts.
#define TROV_SCHEMA(Type, ...)                 \
  template <>                                  \
  struct Schema<Type> {                        \
    static constexpr const char* name = #Type; \
    using Fields = FieldList<__VA_ARGS__>;     \
  };

TROV_SCHEMA(NatProbe, Field<1, &NatProbe::serial>)
TROV_SCHEMA(ServerListUpdate, Field<1, &ServerListUpdate::serial>,
            Field<2, &ServerListUpdate::servers>)
TROV_SCHEMA(NatProbeReply, Field<1, &NatProbeReply::port>, Field<2, &NatProbeReply::server_list>)
TROV_SCHEMA(KeyAgreement, Field<1, &KeyAgreement::keys>, Field<2, &KeyAgreement::version>,
            Field<3, &KeyAgreement::signed_params>)
TROV_SCHEMA(SignedKeyParams, Field<1, &SignedKeyParams::key>, Field<2, &SignedKeyParams::version>)
TROV_SCHEMA(HttpRelayHeader, Field<1, &HttpRelayHeader::name>, Field<2, &HttpRelayHeader::value>)
TROV_SCHEMA(HttpRelayRequest, Field<1, &HttpRelayRequest::method>,
            Field<2, &HttpRelayRequest::path>, Field<3, &HttpRelayRequest::headers>,
            Field<4, &HttpRelayRequest::body>)
TROV_SCHEMA(HttpRelayResponse, Field<1, &HttpRelayResponse::status>,
            Field<2, &HttpRelayResponse::headers>, Field<3, &HttpRelayResponse::body>,
            Field<4, &HttpRelayResponse::error>)
TROV_SCHEMA(Int64Box, Field<1, &Int64Box::f1>)
TROV_SCHEMA(StringBox, Field<1, &StringBox::f1>)
TROV_SCHEMA(Alternative6, Field<1, &Alternative6::f1>, Field<2, &Alternative6::f2>)
TROV_SCHEMA(Alternative7, Field<2, &Alternative7::f2>)
TROV_SCHEMA(Alternative8, Field<1, &Alternative8::f1>, Field<2, &Alternative8::f2>,
            Field<3, &Alternative8::f3>, Field<4, &Alternative8::f4>, Field<5, &Alternative8::f5>,
            Field<6, &Alternative8::f6>, Field<7, &Alternative8::f7>, Field<8, &Alternative8::f8>,
            Field<9, &Alternative8::f9>, Field<10, &Alternative8::f10>,
            Field<11, &Alternative8::f11>, Field<12, &Alternative8::f12>)
TROV_SCHEMA(Alternative9, Field<1, &Alternative9::f1>, Field<2, &Alternative9::f2>,
            Field<3, &Alternative9::f3>, Field<4, &Alternative9::f4>, Field<5, &Alternative9::f5>,
            Field<6, &Alternative9::f6>, Field<7, &Alternative9::f7>, Field<8, &Alternative9::f8>,
            Field<9, &Alternative9::f9>, Field<10, &Alternative9::f10>)
TROV_SCHEMA(Alternative10, Field<1, &Alternative10::f1>, Field<2, &Alternative10::f2>,
            Field<3, &Alternative10::f3>, Field<4, &Alternative10::f4>,
            Field<5, &Alternative10::f5>, Field<6, &Alternative10::f6>,
            Field<7, &Alternative10::f7>, Field<8, &Alternative10::f8>)
TROV_SCHEMA(Alternative11, Field<1, &Alternative11::f1>, Field<2, &Alternative11::f2>,
            Field<3, &Alternative11::f3>, Field<4, &Alternative11::f4>,
            Field<7, &Alternative11::f7>, Field<8, &Alternative11::f8>,
            Field<9, &Alternative11::f9>, Field<10, &Alternative11::f10>,
            Field<11, &Alternative11::f11>, Field<12, &Alternative11::f12>,
            Choice<&Alternative11::choice, 5, 6>)
TROV_SCHEMA(Alternative12, Field<1, &Alternative12::f1>, Field<2, &Alternative12::f2>,
            Field<3, &Alternative12::f3>, Field<4, &Alternative12::f4>,
            Field<5, &Alternative12::f5>)
TROV_SCHEMA(Alternative13, Field<1, &Alternative13::f1>, Field<2, &Alternative13::f2>,
            Field<3, &Alternative13::f3>, Field<4, &Alternative13::f4>,
            Field<5, &Alternative13::f5>, Field<6, &Alternative13::f6>)
TROV_SCHEMA(Alternative15, Field<1, &Alternative15::f1>, Field<2, &Alternative15::f2>,
            Field<3, &Alternative15::f3>, Field<4, &Alternative15::f4>,
            Field<5, &Alternative15::f5>)
TROV_SCHEMA(Alternative16, Field<1, &Alternative16::f1>, Field<2, &Alternative16::f2>)
TROV_SCHEMA(Alternative18, Field<1, &Alternative18::f1>, Field<2, &Alternative18::f2>,
            Field<3, &Alternative18::f3>, Field<4, &Alternative18::f4>,
            Field<5, &Alternative18::f5>, Field<6, &Alternative18::f6>,
            Field<7, &Alternative18::f7>, Field<8, &Alternative18::f8>,
            Field<9, &Alternative18::f9>, Field<10, &Alternative18::f10>,
            Field<11, &Alternative18::f11>)
TROV_SCHEMA(Alternative19, Field<1, &Alternative19::f1>, Field<2, &Alternative19::f2>,
            Field<3, &Alternative19::f3>, Field<6, &Alternative19::f6>,
            Field<7, &Alternative19::f7>, Field<9, &Alternative19::f9>,
            Field<10, &Alternative19::f10>, Field<11, &Alternative19::f11>,
            Field<12, &Alternative19::f12>, Choice<&Alternative19::choice, 4, 5>)
TROV_SCHEMA(Alternative22, Field<1, &Alternative22::f1>, Field<2, &Alternative22::f2>,
            Field<3, &Alternative22::f3>, Field<4, &Alternative22::f4>,
            Field<5, &Alternative22::f5>, Field<6, &Alternative22::f6>,
            Field<7, &Alternative22::f7>)
TROV_SCHEMA(Alternative23, Field<1, &Alternative23::f1>, Field<2, &Alternative23::f2>)
TROV_SCHEMA(Alternative24, Field<1, &Alternative24::f1>)
TROV_SCHEMA(Alternative29, Field<1, &Alternative29::f1>, Field<2, &Alternative29::f2>,
            Field<3, &Alternative29::f3>, Field<4, &Alternative29::f4>)

#undef TROV_SCHEMA

template <class T>
constexpr bool kIsMessage = requires {
  typename Schema<T>::Fields;
};

// Declared but not defined, so a template argument that is not a pointer to a data member fails to
// compile.
template <class P>
struct MemberPointer;
template <class M, class T>
struct MemberPointer<T M::*> {
  using type = T;
};
template <auto Member>
using MemberType = typename MemberPointer<std::remove_cv_t<decltype(Member)>>::type;

// These traits choose the branch in field_size, write_field_before and read_field: optional,
// repeated, choice or plain. A new container type would need a trait here and a branch in each of
// the three.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsChoice : std::false_type {};
template <auto M, std::uint32_t A, std::uint32_t B>
struct IsChoice<Choice<M, A, B>> : std::true_type {};

// The wire type of a single value of type T (a message is length-delimited).
template <class T>
constexpr std::uint32_t wire_type_of() {
  if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, std::uint32_t> || std::is_same_v<T, bool>) {
    return 0;
  } else {
    // Whatever is not one of the four scalars above ends here, so callers pass the element type,
    // not the vector or optional around it.
    return 2;
  }
}

// Compared only in skip_group, where input decides the recursion depth. Messages need no such
// check, since the schemas do not refer back to themselves and so bound their own nesting.
constexpr std::uint32_t kMaxLevel = 100;
// 536870911, the largest number that still leaves the low three bits of a 32-bit tag for the wire
// type.
constexpr std::uint32_t kMaxFieldNumber = std::numeric_limits<std::uint32_t>::max() >> 3;
// 4294967295, the largest length that read_length can read back, since it takes lengths as 32-bit
// varints.
constexpr std::uint64_t kMaxMessageSize = std::numeric_limits<std::uint32_t>::max();

// Strict UTF-8, with runs of ASCII passed over eight bytes at a time: most protocol text is
// ASCII, and the strict validator steps one sequence per call.
bool is_text(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    // Copied rather than read through a cast pointer, as the text may start at any alignment.
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    // The mask keeps the top bit of each of the eight bytes, so the test gives the same answer in
    // either byte order. On a hit, the byte loop below finds the exact position.
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // Only ASCII lies before `i`, so the rest starts on a sequence boundary and can be validated by
  // itself. For eight ASCII letters followed by a two-byte character, `i` stops at 8 and only the
  // last two bytes reach the validator.
  return i == s.size() || is_valid_utf8(s.substr(i));
}

// ---- Encoding ----
// The size pass computes every message's size once; the write pass then fills the exact buffer
// from its end towards its start, so each nested message's length is known (from the bytes just
// written) when its prefix goes in front of it, and no list of sizes needs storage of its own.

constexpr std::size_t varint_size(std::uint64_t v) {
  // One byte per started group of seven bits; `v | 1` makes zero count as one bit. So 0 and 127
  // give 1, 128 has 8 bits and gives 14 / 7 = 2, and a full 64-bit value gives 70 / 7 = 10.
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

// Writes exactly varint_size(v) bytes forwards, lowest seven bits first. For 300 the first byte is
// 0x2C with the top bit set, 0xAC, and the remaining 300 >> 7 = 2 is the last byte.
inline void put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p = static_cast<std::uint8_t>(v);
}

// Each writer below takes the position just after where its bytes go and returns their start.
inline std::uint8_t* put_varint_before(std::uint8_t* p, std::uint64_t v) {
  if (v < 0x80) {
    *--p = static_cast<std::uint8_t>(v);
    return p;
  }
  // The low group must come first in memory, so the position steps back by the whole size and the
  // bytes are then written forwards.
  p -= varint_size(v);
  put_varint(p, v);
  return p;
}

// Lowest byte first whatever the host's byte order. Only the low `bytes` bytes of `v` are written,
// which is why unknown_size refuses a 32-bit field with higher bits set.
inline std::uint8_t* put_fixed_before(std::uint8_t* p, std::uint64_t v, int bytes) {
  p -= bytes;
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return p;
}

// Collects a failure during the size pass, which keeps running and returning sizes; finish looks
// at it before allocating anything.
struct Encoder {
  std::optional<std::string> error;

  void fail(std::string text) {
    // The first failure is kept, as later ones may follow while the size pass runs on.
    if (!error) error = std::move(text);
  }
};

// Kept out of line because element_size is forced inline at each field; the formatting code would
// otherwise be repeated there.
[[gnu::cold, gnu::noinline]] void fail_text(Encoder& e, std::uint32_t number, const char* message) {
  e.fail(fmt::format("field {} of {} is not well-formed UTF-8", number, message));
}

// A plain field at its default is left out of the output, and a decode gives the default back. An
// explicit zero and an absent field are therefore the same thing; where presence matters the
// member is an optional or a choice.
template <class T>
bool is_default(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return v.empty();
  } else {
    return v == T{};
  }
}

template <class T>
std::uint64_t varint_of(const T& v) {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    // Sign-extended, so a negative value takes 10 bytes.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else {
    // Covers int64 and uint32. A negative int64 keeps its bit pattern and takes 10 bytes too.
    return static_cast<std::uint64_t>(v);
  }
}

// Encoded size of a scalar, string or bytes value without its tag.
template <class T>
std::uint64_t value_size(const T& v) {
  if constexpr (wire_type_of<T>() == 0) {
    return varint_size(varint_of(v));
  } else {
    // Strings and bytes are preceded by their length, so an empty one still takes one byte, the
    // zero length.
    return varint_size(v.size()) + v.size();
  }
}

template <class T>
std::uint8_t* write_value_before(std::uint8_t* p, const T& v) {
  if constexpr (wire_type_of<T>() == 0) {
    return put_varint_before(p, varint_of(v));
  } else {
    // The contents go in first and the length in front of them, because writing moves towards the
    // start. The copy is skipped for an empty value, whose data pointer may be null.
    p -= v.size();
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    return put_varint_before(p, v.size());
  }
}

// Widened to 64 bits before the shift, so a field number too large for a tag loses no bits while
// unknown_size is still measuring it. Field 9 with wire type 2 gives 9 * 8 + 2 = 74.
constexpr std::uint64_t tag_of(std::uint32_t number, std::uint32_t wire_type) {
  return (static_cast<std::uint64_t>(number) << 3) | wire_type;
}

template <class M>
std::uint64_t message_size(Encoder& e, const M& m);
template <class M>
std::uint8_t* write_message_before(std::uint8_t* p, const M& m);

// Size of one value with its tag; strings are checked here so that nothing is written when
// one is ill-formed.
template <class M, class T>
[[gnu::always_inline]] inline std::uint64_t element_size(Encoder& e, std::uint32_t number,
                                                         const T& v) {
  const std::uint64_t tag = varint_size(tag_of(number, wire_type_of<T>()));
  if constexpr (kIsMessage<T>) {
    const std::uint64_t size = message_size(e, v);
    return tag + varint_size(size) + size;
  } else {
    if constexpr (std::is_same_v<T, std::string>) {
      // `M` is the message that holds the field and serves only to name it in the error. The size
      // is still returned, but finish discards it once an error is set.
      if (!is_text(v)) fail_text(e, number, Schema<M>::name);
    }
    return tag + value_size(v);
  }
}

template <class T>
[[gnu::always_inline]] inline std::uint8_t* write_element_before(std::uint8_t* p,
                                                                 std::uint32_t number, const T& v) {
  // Value, then length, then tag, each placed in front of the last. A StringBox holding "hi" in
  // field 9 is written as the body 0A 02 68 69, then its length 04, then the tag 4A, and reads 4A
  // 04 0A 02 68 69 from the start.
  if constexpr (kIsMessage<T>) {
    std::uint8_t* const end = p;
    p = write_message_before(p, v);
    p = put_varint_before(p, static_cast<std::uint64_t>(end - p));
  } else {
    p = write_value_before(p, v);
  }
  return put_varint_before(p, tag_of(number, wire_type_of<T>()));
}

template <class M, class F>
std::uint64_t field_size(Encoder& e, const M& m) {
  if constexpr (IsChoice<F>::value) {
    // The member that is set is written whatever its value.
    const auto& choice = m.*F::member;
    if (choice.index() == 1) return element_size<M>(e, F::first, std::get<1>(choice));
    if (choice.index() == 2) return element_size<M>(e, F::second, std::get<2>(choice));
    return 0;
  } else {
    using T = MemberType<F::member>;
    const T& v = m.*F::member;
    if constexpr (IsOptional<T>::value) {
      // A message that is present is written even with nothing set, as a tag and a zero length, so
      // its presence survives a round trip.
      return v ? element_size<M>(e, F::number, *v) : 0;
    } else if constexpr (IsVector<T>::value) {
      std::uint64_t total = 0;
      for (const auto& item : v) {
        // Items at their default are counted too: dropping an empty string would change the length
        // of the list on decoding.
        total += element_size<M>(e, F::number, item);
        // The exact sum no longer matters past the limit, since message_size reports an error for
        // any total above it.
        if (total > kMaxMessageSize) break;
      }
      return total;
    } else {
      return is_default(v) ? 0 : element_size<M>(e, F::number, v);
    }
  }
}

// Must take the same decision as field_size in each case: what is skipped there has to be skipped
// here, or the bytes no longer fill the buffer exactly.
template <class M, class F>
std::uint8_t* write_field_before(std::uint8_t* p, const M& m) {
  if constexpr (IsChoice<F>::value) {
    const auto& choice = m.*F::member;
    if (choice.index() == 1) return write_element_before(p, F::first, std::get<1>(choice));
    if (choice.index() == 2) return write_element_before(p, F::second, std::get<2>(choice));
    return p;
  } else {
    using T = MemberType<F::member>;
    const T& v = m.*F::member;
    if constexpr (IsOptional<T>::value) {
      return v ? write_element_before(p, F::number, *v) : p;
    } else if constexpr (IsVector<T>::value) {
      // Last item first, so that the items read in their original order from the start of the
      // buffer.
      for (auto it = v.rbegin(); it != v.rend(); ++it) p = write_element_before(p, F::number, *it);
      return p;
    } else {
      return is_default(v) ? p : write_element_before(p, F::number, v);
    }
  }
}

// Measures the kept fields and also checks them, since a caller can fill these records by hand
// with values that no decode would produce.
std::uint64_t unknown_size(Encoder& e, const UnknownFields& unknown, const char* message) {
  std::uint64_t total = 0;
  for (const UnknownField& u : unknown) {
    // Only what a decode can yield is written: a tag of 32 bits and one of four wire types.
    const bool valid_number = u.number != 0 && u.number <= kMaxFieldNumber;
    total += varint_size(tag_of(u.number, static_cast<std::uint32_t>(u.wire_type)));
    switch (u.wire_type) {
      case WireType::kVarint:
        total += varint_size(u.value);
        break;
      case WireType::kFixed64:
        total += 8;
        break;
      case WireType::kFixed32:
        // `value` is 64 bits wide for each wire type, but a fixed32 field has room for only four
        // bytes; the upper half would be lost without this check.
        if (u.value > 0xFFFFFFFFu) {
          e.fail(fmt::format("unrecognised field {} of {} holds a 32-bit value over 32 bits",
                             u.number, message));
        }
        total += 4;
        break;
      case WireType::kDelimited:
        total += varint_size(u.bytes.size()) + u.bytes.size();
        break;
      // An enum variable can hold a number outside its named values. The write pass has no branch
      // for one, so it has to be stopped here.
      default:
        e.fail(
            fmt::format("unrecognised field {} of {} has an unknown wire type", u.number, message));
    }
    if (!valid_number) {
      e.fail(fmt::format("unrecognised field of {} has field number {}", message, u.number));
    }
    if (total > kMaxMessageSize) break;
  }
  return total;
}

// Relies on unknown_size having accepted the same list. It runs from the last field to the first,
// with each value placed before its tag, so the output keeps the list order.
std::uint8_t* write_unknown_before(std::uint8_t* p, const UnknownFields& unknown) {
  for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
    const UnknownField& u = *it;
    switch (u.wire_type) {
      case WireType::kVarint:
        p = put_varint_before(p, u.value);
        break;
      case WireType::kFixed64:
        p = put_fixed_before(p, u.value, 8);
        break;
      case WireType::kFixed32:
        p = put_fixed_before(p, u.value, 4);
        break;
      case WireType::kDelimited:
        p = write_value_before(p, u.bytes);
        break;
    }
    p = put_varint_before(p, tag_of(u.number, static_cast<std::uint32_t>(u.wire_type)));
  }
  return p;
}

// The comma fold measures fields in schema order, so among several ill-formed strings of one
// message the earliest listed is reported.
template <class M, class... Fs>
std::uint64_t fields_size(Encoder& e, const M& m, FieldList<Fs...>) {
  std::uint64_t total = 0;
  ((total += field_size<M, Fs>(e, m)), ...);
  return total;
}

template <class M>
std::uint64_t message_size(Encoder& e, const M& m) {
  const std::uint64_t total =
      fields_size(e, m, typename Schema<M>::Fields{}) + unknown_size(e, m.unknown, Schema<M>::name);
  // The limit holds for each nested message as well, because element_size comes through here to
  // measure it.
  if (total > kMaxMessageSize) {
    e.fail(fmt::format("{} is larger than 4 GiB", Schema<M>::name));
  }
  return total;
}

// Visits the schema from its last field to its first. With three fields, `I` runs 0, 1, 2 and
// picks positions 2, 1, 0, so the first field ends up nearest the start of the buffer.
template <class M, class... Fs, std::size_t... I>
std::uint8_t* write_fields_before(std::uint8_t* p, const M& m, FieldList<Fs...>,
                                  std::index_sequence<I...>) {
  using Fields = std::tuple<Fs...>;
  ((p = write_field_before<M, std::tuple_element_t<sizeof...(Fs) - 1 - I, Fields>>(p, m)), ...);
  return p;
}

template <class M, class... Fs>
std::uint8_t* write_fields_before(std::uint8_t* p, const M& m, FieldList<Fs...> fields) {
  return write_fields_before(p, m, fields, std::index_sequence_for<Fs...>{});
}

template <class M>
std::uint8_t* write_message_before(std::uint8_t* p, const M& m) {
  // Written first and therefore placed last: kept fields follow the known ones in the output, even
  // where they stood between them in the input.
  p = write_unknown_before(p, m.unknown);
  return write_fields_before(p, m, typename Schema<M>::Fields{});
}

// The buffer of exactly `total` bytes that `write_before` fills from its end.
Result<std::vector<std::uint8_t>> finish(Encoder& e, std::uint64_t total,
                                         const auto& write_before) {
  // Checked before the allocation, so a failed encode returns the error and writes nothing.
  if (e.error) return fail(std::move(*e.error));
  std::vector<std::uint8_t> out(total);
  // The start is used only by the assertion, which disappears when NDEBUG is defined. It has to
  // hold for a correct result: a size pass that counted too much would leave zero bytes in front,
  // and one that counted too little would write before the buffer.
  [[maybe_unused]] const std::uint8_t* start = write_before(out.data() + out.size());
  assert(start == out.data());
  return out;
}

// ---- Decoding ----

struct Decoder {
  const std::uint8_t* base;  // start of `frame`, for slicing bytes fields out of it
  // Not owned; the frame has to stay alive for as long as the Decoder is used.
  const Bytes* frame;
  // Points at a string literal, so nothing has to be allocated or freed on failure.
  const char* fault = nullptr;
  const char* where = nullptr;
  // Zero means that no field was identified, which works because read_tag refuses field number 0.
  std::uint32_t field = 0;

  // Returns false so that a reader can record the fault and leave in one statement.
  bool fail(const char* what) {
    fault = what;
    return false;
  }
  Bytes slice(const std::uint8_t* p, std::size_t n) const {
    // `p` must point into the frame that `base` belongs to, as the offset is the distance between
    // the two.
    return frame->slice(static_cast<std::size_t>(p - base), n);
  }
};

constexpr const char* kTruncated = "truncated input";
constexpr const char* kLongVarint = "varint longer than 10 bytes";
constexpr const char* kLong32 = "32-bit varint longer than 5 bytes";
constexpr const char* kOver32 = "32-bit varint over 32 bits";

// Moves `p` past the varint on success. Encodings longer than needed are accepted, so 80 00 reads
// as 0 and is written again as one byte.
bool read_varint(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  if (p != end && *p < 0x80) {
    out = *p++;
    return true;
  }
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return d.fail(kTruncated);
    const std::uint8_t b = *p++;
    // Nine bytes give 63 bits, so the tenth may add only bit 63. A larger value would either
    // overflow or announce an eleventh byte.
    if (i == 9 && b > 1) return d.fail(kLongVarint);
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
  return d.fail(kLongVarint);
}

bool read_varint32(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end,
                   std::uint32_t& out) {
  if (p != end && *p < 0x80) {
    out = *p++;
    return true;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (p == end) return d.fail(kTruncated);
    const std::uint8_t b = *p++;
    // Four bytes give 28 bits, leaving room for four more. A set top bit means a sixth byte, and a
    // value above 0x0F means bits beyond the 32nd; the two are reported as different faults.
    if (i == 4) {
      if (b >= 0x80) return d.fail(kLong32);
      if (b > 0x0F) return d.fail(kOver32);
    }
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
  return d.fail(kLong32);
}

// Reads a length and checks that the value it announces ends within `end`.
bool read_length(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end,
                 std::uint32_t& length) {
  if (!read_varint32(d, p, end, length)) return false;
  // Checked before a caller moves `p` by the length, so the position cannot run past `end`.
  if (length > static_cast<std::size_t>(end - p)) return d.fail(kTruncated);
  return true;
}

// Reads a tag; field number 0 and wire types 6 and 7 are refused.
bool read_tag(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& number,
              std::uint32_t& wire_type) {
  std::uint32_t tag = 0;
  if (!read_varint32(d, p, end, tag)) return false;
  // The tag 18, for example, splits into field 2 and wire type 2. Types 3 and 4, the group marks,
  // pass here and are dealt with by read_unknown and skip_group.
  number = tag >> 3;
  wire_type = tag & 7;
  if (number == 0) return d.fail("field number 0");
  if (wire_type >= 6) return d.fail("invalid wire type");
  return true;
}

bool read_fixed(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end, int bytes,
                std::uint64_t& out) {
  if (end - p < bytes) return d.fail(kTruncated);
  // Cleared first because the bytes are combined into it with OR.
  out = 0;
  for (int i = 0; i < bytes; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  p += bytes;
  return true;
}

// Skips a group whose start tag has been read, through the first end-group tag of any
// non-zero number; `level` is the group's own nesting level.
bool skip_group(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t level) {
  // Tested on entry, before more input is read, so a run of start-group tags cannot drive the
  // recursion past 100 levels.
  if (level > kMaxLevel) return d.fail("nested deeper than 100 levels");
  while (true) {
    // Running out of input is a fault here, whereas in decode_message it is the normal end of the
    // body.
    if (p == end) return d.fail("unterminated group");
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    if (!read_tag(d, p, end, number, wire_type)) return false;
    std::uint64_t ignored = 0;
    std::uint32_t length = 0;
    switch (wire_type) {
      case 0:
        if (!read_varint(d, p, end, ignored)) return false;
        break;
      case 1:
        if (!read_fixed(d, p, end, 8, ignored)) return false;
        break;
      case 2:
        if (!read_length(d, p, end, length)) return false;
        p += length;
        break;
      case 3:
        if (!skip_group(d, p, end, level + 1)) return false;
        break;
      case 4:
        return true;
      // Only wire type 5 is left, as read_tag has refused 6 and 7.
      default:
        if (!read_fixed(d, p, end, 4, ignored)) return false;
        break;
    }
  }
}

// Reads a field its message does not know into `unknown`; groups are skipped and dropped.
bool read_unknown(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t number,
                  std::uint32_t wire_type, std::uint32_t level, UnknownFields& unknown) {
  UnknownField u;
  u.number = number;
  switch (wire_type) {
    case 0:
      u.wire_type = WireType::kVarint;
      if (!read_varint(d, p, end, u.value)) return false;
      break;
    case 1:
      u.wire_type = WireType::kFixed64;
      if (!read_fixed(d, p, end, 8, u.value)) return false;
      break;
    case 2: {
      u.wire_type = WireType::kDelimited;
      std::uint32_t length = 0;
      if (!read_length(d, p, end, length)) return false;
      // The slice has to be taken before `p` moves past the value.
      u.bytes = d.slice(p, length);
      p += length;
      break;
    }
    case 3:
      // Returns without adding a record, so a group is checked for form but does not appear when
      // the message is written again.
      return skip_group(d, p, end, level + 1);
    case 4:
      return d.fail("end-group tag outside a group");
    default:
      u.wire_type = WireType::kFixed32;
      if (!read_fixed(d, p, end, 4, u.value)) return false;
      break;
  }
  // Added only once the value has been read in full; a failed read leaves the list as it was.
  unknown.push_back(std::move(u));
  return true;
}

template <class M>
bool decode_message(Decoder& d, const std::uint8_t* p, const std::uint8_t* end, M& m,
                    std::uint32_t level);

// Reads one value of type T whose tag (of T's wire type) has been read.
template <class T>
bool read_value(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end, T& out,
                std::uint32_t level) {
  // Read with the 32-bit reader, which refuses wider values. The other scalars are read as 64 bits
  // and then narrowed.
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_varint32(d, p, end, out);
  } else if constexpr (wire_type_of<T>() == 0) {
    std::uint64_t v = 0;
    if (!read_varint(d, p, end, v)) return false;
    if constexpr (std::is_same_v<T, std::int32_t>) {
      // A negative int32 arrives sign-extended over 10 bytes, so the range is tested on the signed
      // 64-bit value. The five-byte form of 4294967295 is refused here and is not taken as -1.
      const auto s = static_cast<std::int64_t>(v);
      if (s < std::numeric_limits<std::int32_t>::min() ||
          s > std::numeric_limits<std::int32_t>::max()) {
        return d.fail("int32 value out of range");
      }
      out = static_cast<std::int32_t>(s);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      out = static_cast<std::int64_t>(v);
    } else {
      // Any non-zero varint counts as true, so a 2 is written again as 1.
      out = v != 0;
    }
    return true;
  } else {
    std::uint32_t length = 0;
    if (!read_length(d, p, end, length)) return false;
    const std::uint8_t* value = p;
    // Moved past the value before it is decoded, so that for a nested message `p` is also the end
    // of its body.
    p += length;
    if constexpr (std::is_same_v<T, std::string>) {
      const std::string_view text(reinterpret_cast<const char*>(value), length);
      if (!is_text(text)) return d.fail("string is not well-formed UTF-8");
      out.assign(text);
      return true;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      out = d.slice(value, length);
      return true;
    } else {
      // `out` is fresh: callers emplace a new message for each occurrence, so a repeated one
      // replaces the earlier and is never merged into it.
      return decode_message(d, value, p, out, level + 1);
    }
  }
}

// kNo promises that no input was consumed, so the same tag can be offered to the next field and
// finally to read_unknown. kFailed ends the decode.
enum class Match { kNo, kYes, kFailed };

template <class M, class F>
Match read_field(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end, M& m,
                 std::uint32_t number, std::uint32_t wire_type, std::uint32_t level) {
  // The innermost message and field that failed name the fault.
  const auto done = [&](bool ok) {
    // An inner failure has already set `where` by the time the outer fields return through here,
    // so a bad string in a nested StringBox is reported as field 1 of StringBox and not as the
    // field that carries it.
    if (!ok && d.where == nullptr) {
      d.where = Schema<M>::name;
      d.field = number;
    }
    return ok ? Match::kYes : Match::kFailed;
  };
  if constexpr (IsChoice<F>::value) {
    auto& choice = m.*F::member;
    using A = std::variant_alternative_t<1, std::remove_reference_t<decltype(choice)>>;
    using B = std::variant_alternative_t<2, std::remove_reference_t<decltype(choice)>>;
    if (number == F::first && wire_type == wire_type_of<A>()) {
      // Read into a local first, so the choice changes only after a successful read. If both
      // fields occur in the input, the later one replaces the earlier.
      A value{};
      if (!read_value(d, p, end, value, level)) return done(false);
      choice.template emplace<1>(std::move(value));
      return Match::kYes;
    }
    if (number == F::second && wire_type == wire_type_of<B>()) {
      B value{};
      if (!read_value(d, p, end, value, level)) return done(false);
      choice.template emplace<2>(std::move(value));
      return Match::kYes;
    }
    return Match::kNo;
  } else {
    using T = MemberType<F::member>;
    if (number != F::number) return Match::kNo;
    T& field = m.*F::member;
    if constexpr (IsOptional<T>::value) {
      // The optionals in the schemas hold messages, so only a length-delimited field can match.
      if (wire_type != 2) return Match::kNo;
      if (!read_value(d, p, end, field.emplace(), level)) return done(false);
    } else if constexpr (IsVector<T>::value) {
      using V = typename T::value_type;
      if (wire_type != wire_type_of<V>()) return Match::kNo;
      // Each occurrence of the field adds one item, in input order.
      if (!read_value(d, p, end, field.emplace_back(), level)) return done(false);
    } else {
      // The right number with another wire type is not an error: the field goes to `unknown` and
      // is written again from there.
      if (wire_type != wire_type_of<T>()) return Match::kNo;
      // Reads straight into the member, so the last occurrence of a repeated plain field wins.
      if (!read_value(d, p, end, field, level)) return done(false);
    }
    return Match::kYes;
  }
}

// Tries the fields in schema order. Once one answers kYes or kFailed, the fold passes that answer
// along and reads nothing more.
template <class M, class... Fs>
Match read_known(Decoder& d, const std::uint8_t*& p, const std::uint8_t* end, M& m,
                 std::uint32_t number, std::uint32_t wire_type, std::uint32_t level,
                 FieldList<Fs...>) {
  Match match = Match::kNo;
  ((match =
        match == Match::kNo ? read_field<M, Fs>(d, p, end, m, number, wire_type, level) : match),
   ...);
  return match;
}

// Decodes the body [p, end) of a message at nesting `level` into `m` (fields at defaults).
template <class M>
bool decode_message(Decoder& d, const std::uint8_t* p, const std::uint8_t* end, M& m,
                    std::uint32_t level) {
  // Readers do not move past `end`, so the loop stops exactly on it. An empty body is valid and
  // leaves the message at its defaults.
  while (p != end) {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    bool ok = read_tag(d, p, end, number, wire_type);
    if (ok) {
      const Match match =
          read_known(d, p, end, m, number, wire_type, level, typename Schema<M>::Fields{});
      ok = match == Match::kYes ||
           (match == Match::kNo && read_unknown(d, p, end, number, wire_type, level, m.unknown));
    }
    if (!ok) {
      // Still unset when the tag or an unknown field failed. The message is then named without a
      // field number.
      if (d.where == nullptr) d.where = Schema<M>::name;
      return false;
    }
  }
  return true;
}

template <std::size_t Index>
bool decode_alternative(Decoder& d, const std::uint8_t* p, const std::uint8_t* end,
                        RendezvousPacket::Alternatives& alternative) {
  // A fresh member replaces whatever was set; a failure drops the whole packet anyway.
  return decode_message(d, p, end, alternative.template emplace<Index>(), 1);
}

template <std::size_t... I>
bool decode_alternative_at(Decoder& d, std::size_t index, const std::uint8_t* p,
                           const std::uint8_t* end, RendezvousPacket::Alternatives& alternative,
                           std::index_sequence<I...>) {
  using Decode =
      bool (*)(Decoder&, const std::uint8_t*, const std::uint8_t*, RendezvousPacket::Alternatives&);
  // Entry `I` decodes variant index `I + 1`, so `index` has to lie between 1 and the number of
  // entries. Index 0 has no decoder.
  static constexpr Decode kDecoders[] = {&decode_alternative<I + 1>...};
  return kDecoders[index - 1](d, p, end, alternative);
}

// Builds texts such as "truncated input in field 2 of KeyAgreement", or "truncated input in
// KeyAgreement" when no field was identified.
Error decode_error(const Decoder& d) {
  std::string text = d.fault ? d.fault : "malformed input";
  if (d.where != nullptr) {
    text += d.field != 0 ? fmt::format(" in field {} of {}", d.field, d.where)
                         : fmt::format(" in {}", d.where);
  }
  return Error(std::move(text));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_rendezvous_packet(const RendezvousPacket& packet) {
  Encoder e;
  const auto field = static_cast<std::uint32_t>(packet.alternative_field());
  std::uint64_t total = 0;
  std::visit(
      [&](const auto& member) {
        // An alternative without a schema adds no bytes, and the output then holds only the
        // packet's unknown fields.
        if constexpr (kIsMessage<std::decay_t<decltype(member)>>) {
          const std::uint64_t size = message_size(e, member);
          // The chosen alternative is written even when its body is empty, as a tag and a zero
          // length, so the choice itself survives. The packet has no schema, which is why its tag
          // and length are counted by hand.
          total += varint_size(tag_of(field, 2)) + varint_size(size) + size;
        }
      },
      packet.alternative);
  total += unknown_size(e, packet.unknown, "RendezvousPacket");
  return finish(e, total, [&](std::uint8_t* p) {
    // Has to mirror the sizes above: unknown fields at the end, and in front of them the body, its
    // length and its tag, written in that order.
    p = write_unknown_before(p, packet.unknown);
    std::visit(
        [&](const auto& member) {
          if constexpr (kIsMessage<std::decay_t<decltype(member)>>) {
            std::uint8_t* const end = p;
            p = write_message_before(p, member);
            p = put_varint_before(p, static_cast<std::uint64_t>(end - p));
            p = put_varint_before(p, tag_of(field, 2));
          }
        },
        packet.alternative);
    return p;
  });
}

Result<RendezvousPacket> decode_rendezvous_packet(const Bytes& frame) {
  Decoder d{frame.data(), &frame};
  // Filled in place: a packet is large enough that moving it into the result shows.
  Result<RendezvousPacket> result(tl::in_place);
  RendezvousPacket& packet = *result;
  const std::uint8_t* p = frame.data();
  const std::uint8_t* end = p + frame.size();
  // An empty frame skips the loop and yields a packet at its defaults, not an error.
  while (p != end) {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    if (!read_tag(d, p, end, number, wire_type)) return tl::unexpected(decode_error(d));
    // A number in the alternatives' range with another wire type falls through to the unknown
    // fields.
    if (wire_type == 2 && number >= kFirstAlternativeField && number <= kLastAlternativeField) {
      std::uint32_t length = 0;
      if (!read_length(d, p, end, length)) return tl::unexpected(decode_error(d));
      const std::uint8_t* body = p;
      p += length;
      // Field 6 becomes variant index 1 and field 29 index 24, so the variant's members have to
      // stay in field-number order. When several alternatives occur in one frame, the last one
      // stays.
      if (!decode_alternative_at(d, number - 5, body, p, packet.alternative,
                                 std::make_index_sequence<24>{})) {
        return tl::unexpected(decode_error(d));
      }
    } else if (!read_unknown(d, p, end, number, wire_type, 0, packet.unknown)) {
      return tl::unexpected(decode_error(d));
    }
  }
  return result;
}

Result<RendezvousPacket> decode_rendezvous_packet(std::span<const std::uint8_t> frame) {
  // The Decoder slices byte fields out of a Bytes object, so a plain span is first copied into
  // one.
  return decode_rendezvous_packet(Bytes::copy_of(frame));
}

Result<std::vector<std::uint8_t>> encode_signed_key_params(const SignedKeyParams& params) {
  Encoder e;
  const std::uint64_t total = message_size(e, params);
  // The record is written bare, with no tag or length in front; its extent is that of the returned
  // buffer.
  return finish(e, total, [&](std::uint8_t* p) { return write_message_before(p, params); });
}

Result<SignedKeyParams> decode_signed_key_params(const Bytes& bytes) {
  Decoder d{bytes.data(), &bytes};
  // Fields missing from the input stay at their defaults, so empty input succeeds with an empty
  // key and version 0; a caller that needs them has to check for that.
  SignedKeyParams params;
  // On its own the record is the outermost message, so a group in it is at level 1.
  if (!decode_message(d, bytes.data(), bytes.data() + bytes.size(), params, 0)) {
    return tl::unexpected(decode_error(d));
  }
  return params;
}

}  // namespace trov_common::rendezvous
