#pragma once

// Adjacently tagged unions, the framing `Data` and its nested tagged enums share: an object
// whose "t" names the alternative and whose "c" holds its content, in either order, other
// keys skipped; or the array [name, content]. A content that stands before its tag is held
// whole and read by the held rules once the tag is known.
//
// A union V is a std::variant whose alternatives carry kName; each alternative A says how its
// content reads through a specialisation of Content<A>. Plain functions of their input.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/ipc/data/decode_places.h"

namespace corvend_remote::ipc::decode {

// Specialised per alternative A of a tagged union:
//   static DecodeResult<A> read(Reader&);              content from the text
//   static DecodeResult<A> held(const BufferedValue&); content from a held value
//   static std::optional<A> absent();                  the value when "c" is left out, if any
template <class A>
struct Content;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// An alternative without content: null, or "c" left out.
template <class A>
struct UnitContent {
  static DecodeResult<A> read(Reader& r) {
    TROV_JSON_TRY(read_unit(r));
    return A{};
  }
  static DecodeResult<A> held(const BufferedValue& v) {
    TROV_JSON_TRY(held_unit(v));
    return A{};
  }
  static std::optional<A> absent() { return A{}; }
};

// An alternative holding one `value`, read through place P; "c" may be left out only when the
// value is optional, and then it is absent.
template <class A, class P = Place<decltype(A::value)>>
struct NewtypeContent {
  using T = decltype(A::value);
  static DecodeResult<A> read(Reader& r) {
    TROV_JSON_ASSIGN(T value, P::read(r));
    return A{std::move(value)};
  }
  static DecodeResult<A> held(const BufferedValue& v) {
    TROV_JSON_ASSIGN(T value, P::held(v));
    return A{std::move(value)};
  }
  static std::optional<A> absent() {
    if constexpr (kIsOptional<T>) {
      return A{};
    } else {
      return std::nullopt;
    }
  }
};

// An alternative whose content is the tuple `Tuple` (an array of exact length) and whose
// fields take its elements in order; never left out.
template <class A, class Tuple>
struct TupleContent {
  static DecodeResult<A> read(Reader& r) {
    TROV_JSON_ASSIGN(Tuple elements, Place<Tuple>::read(r));
    return make(std::move(elements));
  }
  static DecodeResult<A> held(const BufferedValue& v) {
    TROV_JSON_ASSIGN(Tuple elements, Place<Tuple>::held(v));
    return make(std::move(elements));
  }
  static std::optional<A> absent() { return std::nullopt; }
  static A make(Tuple&& elements) {
    return std::apply([](auto&&... e) { return A{std::move(e)...}; }, std::move(elements));
  }
};

// An alternative with named members (RecordMembers<A>): an object only, never left out.
template <class A>
struct RecordContent {
  static DecodeResult<A> read(Reader& r) { return read_record<A>(r); }
  static DecodeResult<A> held(const BufferedValue& v) { return held_record<A>(v); }
  static std::optional<A> absent() { return std::nullopt; }
};

// ---- Dispatch from an alternative index to its content reader.

template <class V, std::size_t I>
DecodeResult<V> read_alternative(Reader& r) {
  using A = std::variant_alternative_t<I, V>;
  TROV_JSON_ASSIGN(A a, Content<A>::read(r));
  return V(std::in_place_index<I>, std::move(a));
}
template <class V, std::size_t I>
DecodeResult<V> held_alternative(const BufferedValue& v) {
  using A = std::variant_alternative_t<I, V>;
  TROV_JSON_ASSIGN(A a, Content<A>::held(v));
  return V(std::in_place_index<I>, std::move(a));
}
template <class V, std::size_t I>
std::optional<V> absent_alternative() {
  using A = std::variant_alternative_t<I, V>;
  std::optional<A> a = Content<A>::absent();
  if (!a) return std::nullopt;
  return V(std::in_place_index<I>, std::move(*a));
}

template <class V>
struct AlternativeTables {
  using ReadFn = DecodeResult<V> (*)(Reader&);
  using HeldFn = DecodeResult<V> (*)(const BufferedValue&);
  using AbsentFn = std::optional<V> (*)();
  template <std::size_t... I>
  static constexpr auto make(std::index_sequence<I...>) {
    struct Tables {
      std::array<ReadFn, sizeof...(I)> read;
      std::array<HeldFn, sizeof...(I)> held;
      std::array<AbsentFn, sizeof...(I)> absent;
    };
    return Tables{
        {&read_alternative<V, I>...}, {&held_alternative<V, I>...}, {&absent_alternative<V, I>...}};
  }
};

template <class V>
inline constexpr auto kAlternatives =
    AlternativeTables<V>::make(std::make_index_sequence<std::variant_size_v<V>>{});

// ---- Tags.

// The alternative named by a JSON string.
template <class V>
DecodeResult<std::size_t> read_variant_name(Reader& r) {
  TROV_JSON_ASSIGN(const std::string_view name, r.read_string_view());
  return variant_named<V>(name);
}

// The first element of the array form: the name; inside a held content also the
// alternative's position, an unsigned integer.
template <class V>
DecodeResult<std::size_t> read_array_variant(Reader& r) {
  if (!r.held() || r.peek() != ValueKind::kNumber) return read_variant_name<V>(r);
  TROV_JSON_ASSIGN(const Number n, r.read_number());
  if (n.kind != NumberKind::kUnsigned) {
    return decode_fail(ErrorKind::kInvalidType, r.position(), "a variant name or position");
  }
  if (n.u >= std::variant_size_v<V>) {
    return decode_fail(ErrorKind::kUnknownVariant, r.position(), "a variant position");
  }
  return static_cast<std::size_t>(n.u);
}

// A "t" value from the text: the name, or an object of one entry {name: null} ({name: {}}
// too inside a held content).
template <class V>
DecodeResult<std::size_t> read_tag(Reader& r) {
  if (r.peek() != ValueKind::kObject) return read_variant_name<V>(r);
  TROV_JSON_TRY(r.begin_object());
  Seq seq;
  std::string_view key;
  TROV_JSON_ASSIGN(const bool given, r.next_key(seq, key));
  if (!given) return decode_fail(ErrorKind::kInvalidLength, r.position(), "one entry");
  TROV_JSON_ASSIGN(const std::size_t index, variant_named<V>(key));
  TROV_JSON_TRY(read_unit_name_value(r));
  TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
  if (more) return decode_fail(ErrorKind::kInvalidLength, r.position(), "one entry");
  return index;
}

// A held "t" value: the name, or an object of one entry whose value is null or {}.
template <class V>
DecodeResult<std::size_t> held_tag(const BufferedValue& v) {
  if (const auto name = v.as_string()) return variant_named<V>(*name);
  TROV_JSON_ASSIGN(const std::span<const BufferedMember> members, v.as_object());
  if (members.size() != 1) return decode_fail(ErrorKind::kInvalidLength, 0, "one entry");
  TROV_JSON_ASSIGN(const std::size_t index, variant_named<V>(members[0].key));
  const BufferedValue& value = members[0].value;
  if (value.is_null()) return index;
  if (const auto inner = value.as_object(); inner && inner->empty()) return index;
  return decode_fail(ErrorKind::kInvalidType, 0, "null");
}

// The first element of a held array form: the name, or the alternative's position.
template <class V>
DecodeResult<std::size_t> held_variant(const BufferedValue& v) {
  if (const auto name = v.as_string()) return variant_named<V>(*name);
  if (v.kind() != BufferedValue::Kind::kUnsigned) {
    return decode_fail(ErrorKind::kInvalidType, 0, "a variant name or position");
  }
  TROV_JSON_ASSIGN(const std::uint64_t position, v.as_integer<std::uint64_t>());
  if (position >= std::variant_size_v<V>) {
    return decode_fail(ErrorKind::kUnknownVariant, 0, "a variant position");
  }
  return static_cast<std::size_t>(position);
}

// ---- Framing.

// After the content: the rest of the object, where a further "t" or "c" fails.
template <class V>
DecodeResult<V> finish_tagged_object(Reader& r, Seq& seq, V value) {
  std::string_view key;
  for (;;) {
    const std::size_t at = r.position();
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) return value;
    if (key == "t" || key == "c") return decode_fail(ErrorKind::kDuplicateField, at, "t or c");
    TROV_JSON_TRY(r.skip_value());
  }
}

// A tagged union from the text at the reader.
template <class V>
DecodeResult<V> read_tagged(Reader& r) {
  const auto& alternatives = kAlternatives<V>;
  const ValueKind kind = r.peek();
  if (kind == ValueKind::kArray) {
    TROV_JSON_TRY(r.begin_array());
    Seq seq;
    TROV_JSON_ASSIGN(const bool has_tag, r.next_element(seq));
    if (!has_tag) return decode_fail(ErrorKind::kInvalidLength, r.position(), "[tag, content]");
    TROV_JSON_ASSIGN(const std::size_t index, read_array_variant<V>(r));
    TROV_JSON_ASSIGN(const bool has_content, r.next_element(seq));
    if (!has_content) {
      return decode_fail(ErrorKind::kInvalidLength, r.position(), "[tag, content]");
    }
    TROV_JSON_ASSIGN(V value, alternatives.read[index](r));
    TROV_JSON_TRY(r.end_array());
    return value;
  }
  if (kind != ValueKind::kObject) return tl::unexpected(r.type_error("an object or an array"));
  TROV_JSON_TRY(r.begin_object());
  Seq seq;
  std::string_view key;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) return decode_fail(ErrorKind::kMissingField, r.position(), "t");
    if (key == "t") break;
    if (key == "c") {
      // Content first: check it whole as a held value, keep only its text, and read that by
      // the held rules once the tag is known. Building the held tree instead would cost tens
      // of bytes per scalar of a frame whose tag may name nothing at all.
      TROV_JSON_ASSIGN(Reader held, r.hold_value());
      for (;;) {
        const std::size_t at = r.position();
        TROV_JSON_ASSIGN(const bool next, r.next_key(seq, key));
        if (!next) return decode_fail(ErrorKind::kMissingField, r.position(), "t");
        if (key == "c") return decode_fail(ErrorKind::kDuplicateField, at, "t");
        if (key == "t") {
          TROV_JSON_ASSIGN(const std::size_t index, read_tag<V>(r));
          TROV_JSON_ASSIGN(V value, alternatives.read[index](held));
          TROV_JSON_TRY(held.finish());
          return finish_tagged_object(r, seq, std::move(value));
        }
        TROV_JSON_TRY(r.skip_value());
      }
    }
    TROV_JSON_TRY(r.skip_value());
  }
  // Tag first: the content, when given, is read straight from the text.
  TROV_JSON_ASSIGN(const std::size_t index, read_tag<V>(r));
  for (;;) {
    const std::size_t at = r.position();
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) {
      if (std::optional<V> value = alternatives.absent[index]()) return std::move(*value);
      return decode_fail(ErrorKind::kMissingField, r.position(), "c");
    }
    if (key == "t") return decode_fail(ErrorKind::kDuplicateField, at, "c");
    if (key == "c") {
      TROV_JSON_ASSIGN(V value, alternatives.read[index](r));
      return finish_tagged_object(r, seq, std::move(value));
    }
    TROV_JSON_TRY(r.skip_value());
  }
}

// A tagged union from a held value; the held forms also name an alternative by position in
// the array form and accept {} for null in a one-entry tag.
template <class V>
DecodeResult<V> held_tagged(const BufferedValue& v) {
  const auto& alternatives = kAlternatives<V>;
  if (const auto elements = v.as_array()) {
    if (elements->size() != 2) return decode_fail(ErrorKind::kInvalidLength, 0, "[tag, content]");
    TROV_JSON_ASSIGN(const std::size_t index, held_variant<V>((*elements)[0]));
    return alternatives.held[index]((*elements)[1]);
  }
  TROV_JSON_ASSIGN(const std::span<const BufferedMember> members, v.as_object());
  const BufferedValue* tag = nullptr;
  const BufferedValue* content = nullptr;
  for (const BufferedMember& m : members) {
    const BufferedValue** slot = m.key == "t" ? &tag : m.key == "c" ? &content : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return decode_fail(ErrorKind::kDuplicateField, 0, "t or c");
    *slot = &m.value;
  }
  if (tag == nullptr) return decode_fail(ErrorKind::kMissingField, 0, "t");
  TROV_JSON_ASSIGN(const std::size_t index, held_tag<V>(*tag));
  if (content != nullptr) return alternatives.held[index](*content);
  if (std::optional<V> value = alternatives.absent[index]()) return std::move(*value);
  return decode_fail(ErrorKind::kMissingField, 0, "c");
}

// A nested tagged union as the place of a content or member.
template <class V>
struct TaggedPlace {
  static DecodeResult<V> read(Reader& r) { return read_tagged<V>(r); }
  static DecodeResult<V> held(const BufferedValue& v) { return held_tagged<V>(v); }
};

}  // namespace corvend_remote::ipc::decode
