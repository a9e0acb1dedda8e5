#pragma once

// What each kind of value inside a message content accepts, read the same way from the text
// (`Place<T>::read`, the reader at the value) and from a held value (`Place<T>::held`, when
// the content came before its tag). Both return the value whole or a decoding failure.
//
// Places: flags, integers of each width (no fraction, no exponent, within range), 32-bit
// floats, strings, optionals (null is absent), byte lists and byte strings, lists, tuples and
// pairs of exact length, string maps, the proxy record, the SyncConfig records, file results
// and the unit-only externally tagged enums. Struct-variant contents (objects of named
// members) are read by read_record and held_record over a member table.
//
// Plain functions of their input: no state, callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/trov_common/src/json/buffered_value.h"
#include "libs/trov_common/src/json/config_records.h"
#include "libs/trov_common/src/json/decode_error.h"
#include "libs/trov_common/src/json/reader.h"
#include "src/ipc/data/data.h"
#include "src/ipc/data/nested_types.h"
#include "src/ipc/data/variant_names.h"

namespace corvend_remote::ipc::decode {

using trov_common::json::BufferedMember;
using trov_common::json::BufferedValue;
using trov_common::json::decode_fail;
using trov_common::json::DecodeError;
using trov_common::json::DecodeResult;
using trov_common::json::DecodeStatus;
using trov_common::json::ErrorKind;
using trov_common::json::Number;
using trov_common::json::NumberKind;
using trov_common::json::Reader;
using trov_common::json::Seq;
using trov_common::json::ValueKind;

// Specialised per value type: static read(Reader&) and held(const BufferedValue&).
template <class T>
struct Place;

template <>
struct Place<bool> {
  static DecodeResult<bool> read(Reader& r) { return r.read_bool(); }
  static DecodeResult<bool> held(const BufferedValue& v) { return v.as_bool(); }
};

template <class T>
requires trov_common::json::IntegerPlace<T>
struct Place<T> {
  static DecodeResult<T> read(Reader& r) { return r.template read_integer<T>(); }
  static DecodeResult<T> held(const BufferedValue& v) { return v.template as_integer<T>(); }
};

// A 32-bit float place: any number; null, strings and every other kind fail.
template <>
struct Place<float> {
  static DecodeResult<float> read(Reader& r) { return r.read_float32(); }
  static DecodeResult<float> held(const BufferedValue& v) { return v.as_float32(); }
};

template <>
struct Place<std::string> {
  static DecodeResult<std::string> read(Reader& r) { return r.read_string(); }
  static DecodeResult<std::string> held(const BufferedValue& v) {
    TROV_JSON_ASSIGN(const std::string_view s, v.as_string());
    return std::string(s);
  }
};

// A byte list: an array of integers 0 to 255; a string is not one.
template <>
struct Place<Bytes> {
  static DecodeResult<Bytes> read(Reader& r) { return r.read_bytes(); }
  static DecodeResult<Bytes> held(const BufferedValue& v) { return v.as_bytes(); }
};

// A byte string: a byte list, or a string standing for its UTF-8 bytes.
struct ByteStringPlace {
  static DecodeResult<Bytes> read(Reader& r) { return r.read_byte_string(); }
  static DecodeResult<Bytes> held(const BufferedValue& v) { return v.as_byte_string(); }
};

// A list, possibly empty, of elements of one place, in order.
template <class T>
struct Place<std::vector<T>> {
  static DecodeResult<std::vector<T>> read(Reader& r) {
    TROV_JSON_TRY(r.begin_array());
    std::vector<T> list;
    Seq seq;
    for (;;) {
      TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
      if (!more) return list;
      TROV_JSON_ASSIGN(T element, Place<T>::read(r));
      list.push_back(std::move(element));
    }
  }
  static DecodeResult<std::vector<T>> held(const BufferedValue& v) {
    TROV_JSON_ASSIGN(const std::span<const BufferedValue> elements, v.as_array());
    std::vector<T> list;
    list.reserve(elements.size());
    for (const BufferedValue& e : elements) {
      TROV_JSON_ASSIGN(T element, Place<T>::held(e));
      list.push_back(std::move(element));
    }
    return list;
  }
};

template <class T>
struct Place<std::optional<T>> {
  static DecodeResult<std::optional<T>> read(Reader& r) {
    if (r.peek() == ValueKind::kNull) {
      TROV_JSON_TRY(r.read_null());
      return std::optional<T>();
    }
    TROV_JSON_ASSIGN(T value, Place<T>::read(r));
    return std::optional<T>(std::move(value));
  }
  static DecodeResult<std::optional<T>> held(const BufferedValue& v) {
    if (v.is_null()) return std::optional<T>();
    TROV_JSON_ASSIGN(T value, Place<T>::held(v));
    return std::optional<T>(std::move(value));
  }
};

// Reads the elements of a tuple of exact length from an open array, in order.
template <class Tuple, std::size_t... I>
DecodeStatus read_elements(Reader& r, Seq& seq, Tuple& out, std::index_sequence<I...>) {
  DecodeStatus status;
  auto one = [&](auto& element) -> bool {
    auto more = r.next_element(seq);
    if (!more) {
      status = tl::unexpected(more.error());
      return false;
    }
    if (!*more) {
      status = decode_fail(ErrorKind::kInvalidLength, r.position(), "a longer tuple");
      return false;
    }
    using E = std::decay_t<decltype(element)>;
    auto value = Place<E>::read(r);
    if (!value) {
      status = tl::unexpected(value.error());
      return false;
    }
    element = std::move(*value);
    return true;
  };
  (void)(one(std::get<I>(out)) && ...);
  return status;
}

template <class Tuple, std::size_t... I>
DecodeStatus held_elements(std::span<const BufferedValue> elements, Tuple& out,
                           std::index_sequence<I...>) {
  DecodeStatus status;
  auto one = [&](auto& element, const BufferedValue& v) -> bool {
    using E = std::decay_t<decltype(element)>;
    auto value = Place<E>::held(v);
    if (!value) {
      status = tl::unexpected(value.error());
      return false;
    }
    element = std::move(*value);
    return true;
  };
  (void)(one(std::get<I>(out), elements[I]) && ...);
  return status;
}

// Tuples and pairs: an array of exactly as many elements, each read as its own place; an
// optional element must still be given (null when absent).
template <class Tuple>
struct TuplePlace {
  static constexpr std::size_t kSize = std::tuple_size_v<Tuple>;
  static DecodeResult<Tuple> read(Reader& r) {
    TROV_JSON_TRY(r.begin_array());
    Tuple out{};
    Seq seq;
    TROV_JSON_TRY(read_elements(r, seq, out, std::make_index_sequence<kSize>{}));
    TROV_JSON_TRY(r.end_array());
    return out;
  }
  static DecodeResult<Tuple> held(const BufferedValue& v) {
    TROV_JSON_ASSIGN(const std::span<const BufferedValue> elements, v.as_array());
    if (elements.size() != kSize) return decode_fail(ErrorKind::kInvalidLength, 0, "a tuple");
    Tuple out{};
    TROV_JSON_TRY(held_elements(elements, out, std::make_index_sequence<kSize>{}));
    return out;
  }
};

template <class A, class B>
struct Place<std::pair<A, B>> : TuplePlace<std::pair<A, B>> {};
template <class... Ts>
struct Place<std::tuple<Ts...>> : TuplePlace<std::tuple<Ts...>> {};

// A string map: an object whose every value is a string; a repeated key keeps the later value.
template <>
struct Place<StringMap> {
  static DecodeResult<StringMap> read(Reader& r) {
    TROV_JSON_TRY(r.begin_object());
    StringMap map;
    Seq seq;
    std::string_view key;
    for (;;) {
      TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
      if (!more) return map;
      std::string owned(key);  // the key's view ends with the next string read
      TROV_JSON_ASSIGN(std::string value, r.read_string());
      map.insert_or_assign(std::move(owned), std::move(value));
    }
  }
  static DecodeResult<StringMap> held(const BufferedValue& v) {
    TROV_JSON_ASSIGN(const std::span<const BufferedMember> members, v.as_object());
    StringMap map;
    for (const BufferedMember& m : members) {
      TROV_JSON_ASSIGN(const std::string_view value, m.value.as_string());
      map.insert_or_assign(m.key, std::string(value));
    }
    return map;
  }
};

// The proxy record, absent on null; its members are tolerant (see config_records.h).
template <>
struct Place<std::optional<Socks5Server>> {
  static DecodeResult<std::optional<Socks5Server>> read(Reader& r) {
    return trov_common::json::de_json_opt_socks5_server(r);
  }
  static DecodeResult<std::optional<Socks5Server>> held(const BufferedValue& v) {
    return trov_common::json::de_buffered_opt_socks5_server(v);
  }
};

// The SyncConfig records, absent on null.
template <>
struct Place<std::optional<ConfigPair>> {
  static DecodeResult<std::optional<ConfigPair>> read(Reader& r) {
    return trov_common::json::de_json_sync_config(r);
  }
  static DecodeResult<std::optional<ConfigPair>> held(const BufferedValue& v) {
    return trov_common::json::de_buffered_sync_config(v);
  }
};

// A list of byte strings: each element a byte list or a string standing for its UTF-8 bytes.
struct ByteStringListPlace {
  static DecodeResult<std::vector<Bytes>> read(Reader& r) {
    TROV_JSON_TRY(r.begin_array());
    std::vector<Bytes> list;
    Seq seq;
    for (;;) {
      TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
      if (!more) return list;
      TROV_JSON_ASSIGN(Bytes bytes, r.read_byte_string());
      list.push_back(std::move(bytes));
    }
  }
  static DecodeResult<std::vector<Bytes>> held(const BufferedValue& v) {
    TROV_JSON_ASSIGN(const std::span<const BufferedValue> elements, v.as_array());
    std::vector<Bytes> list;
    list.reserve(elements.size());
    for (const BufferedValue& e : elements) {
      TROV_JSON_ASSIGN(Bytes bytes, e.as_byte_string());
      list.push_back(std::move(bytes));
    }
    return list;
  }
};

// ---- Externally tagged enums: {"Ok": content} or, for a unit variant, "Name" / {"Name": null}.

// The variant of `V` whose kName is `name`.
template <class V>
DecodeResult<std::size_t> variant_named(std::string_view name) {
  if (const auto index = variant_index_from_name<V>(name)) return *index;
  return decode_fail(ErrorKind::kUnknownVariant, 0, "a variant name");
}

// The value under the name of a variant without content in a one-entry object: null, or
// inside a held content also an empty object.
inline DecodeStatus read_unit_name_value(Reader& r) {
  if (!r.held() || r.peek() != ValueKind::kObject) return r.read_null();
  TROV_JSON_TRY(r.begin_object());
  Seq seq;
  std::string_view key;
  TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
  if (more) return decode_fail(ErrorKind::kInvalidType, r.position(), "null");
  return {};
}

// A file result: an object of exactly one entry, "Ok" with a byte list or "Err" with a string.
template <>
struct Place<FileResult> {
  static DecodeResult<FileResult> read(Reader& r) {
    TROV_JSON_TRY(r.begin_object());
    Seq seq;
    std::string_view key;
    TROV_JSON_ASSIGN(const bool given, r.next_key(seq, key));
    if (!given) return decode_fail(ErrorKind::kInvalidLength, r.position(), "one entry");
    TROV_JSON_ASSIGN(const std::size_t index, variant_named<FileResult>(key));
    FileResult result;
    if (index == 0) {
      TROV_JSON_ASSIGN(Bytes bytes, r.read_bytes());
      result = file_result::Ok{std::move(bytes)};
    } else {
      TROV_JSON_ASSIGN(std::string text, r.read_string());
      result = file_result::Err{std::move(text)};
    }
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (more) return decode_fail(ErrorKind::kInvalidLength, r.position(), "one entry");
    return result;
  }
  static DecodeResult<FileResult> held(const BufferedValue& v) {
    TROV_JSON_ASSIGN(const std::span<const BufferedMember> members, v.as_object());
    if (members.size() != 1) return decode_fail(ErrorKind::kInvalidLength, 0, "one entry");
    TROV_JSON_ASSIGN(const std::size_t index, variant_named<FileResult>(members[0].key));
    if (index == 0) {
      TROV_JSON_ASSIGN(Bytes bytes, members[0].value.as_bytes());
      return FileResult(file_result::Ok{std::move(bytes)});
    }
    TROV_JSON_ASSIGN(const std::string_view text, members[0].value.as_string());
    return FileResult(file_result::Err{std::string(text)});
  }
};

// An enum of unit variants only, named by EnumNames<E>: "Name" or {"Name": null}; a held
// value may also give {"Name": {}}.
template <class E>
struct ExternalUnitEnumPlace {
  static DecodeResult<E> named(std::string_view name) {
    if (const auto e = enum_from_name<E>(name)) return *e;
    return decode_fail(ErrorKind::kUnknownVariant, 0, "a variant name");
  }
  static DecodeResult<E> read(Reader& r) {
    if (r.peek() == ValueKind::kString) {
      TROV_JSON_ASSIGN(const std::string_view name, r.read_string_view());
      return named(name);
    }
    TROV_JSON_TRY(r.begin_object());
    Seq seq;
    std::string_view key;
    TROV_JSON_ASSIGN(const bool given, r.next_key(seq, key));
    if (!given) return decode_fail(ErrorKind::kInvalidLength, r.position(), "one entry");
    TROV_JSON_ASSIGN(const E e, named(key));
    TROV_JSON_TRY(read_unit_name_value(r));
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (more) return decode_fail(ErrorKind::kInvalidLength, r.position(), "one entry");
    return e;
  }
  static DecodeResult<E> held(const BufferedValue& v) {
    if (const auto name = v.as_string()) return named(*name);
    TROV_JSON_ASSIGN(const std::span<const BufferedMember> members, v.as_object());
    if (members.size() != 1) return decode_fail(ErrorKind::kInvalidLength, 0, "one entry");
    TROV_JSON_ASSIGN(const E e, named(members[0].key));
    TROV_JSON_TRY(held_unit_value(members[0].value));
    return e;
  }
  // The value under a held unit variant's name: null or an empty object.
  static DecodeStatus held_unit_value(const BufferedValue& v) {
    if (v.is_null()) return {};
    if (const auto members = v.as_object(); members && members->empty()) return {};
    return decode_fail(ErrorKind::kInvalidType, 0, "null");
  }
};

template <>
struct Place<SwitchUuidAction> : ExternalUnitEnumPlace<SwitchUuidAction> {};
template <>
struct Place<PointerButton> : ExternalUnitEnumPlace<PointerButton> {};

// ---- Unit content: null only (an empty object is not null).

inline DecodeStatus read_unit(Reader& r) { return r.read_null(); }
inline DecodeStatus held_unit(const BufferedValue& v) {
  if (v.is_null()) return {};
  return decode_fail(ErrorKind::kInvalidType, 0, "unit content");
}

// ---- Struct-variant contents: an object of named members, never an array.

// One named member of record `R`, read through place P; `required` false means it takes its
// default when absent.
template <class R, class T, class P>
struct Member {
  using PlaceType = P;
  std::string_view name;
  T R::*field;
  bool required = true;
};

// A member read as its type's place, or as the place given first (member<ByteStringPlace>).
template <class P = void, class R, class T>
constexpr auto member(std::string_view name, T R::*field, bool required = true) {
  using Chosen = std::conditional_t<std::is_void_v<P>, Place<T>, P>;
  return Member<R, T, Chosen>{name, field, required};
}

// Specialised per record type with `static constexpr std::tuple<Member...> kMembers`, in
// declaration order. A member the type never reads is left out, so its key is skipped.
template <class R>
struct RecordMembers;

template <class R>
struct RecordTable {
  static constexpr auto& kMembers = RecordMembers<R>::kMembers;
  static constexpr std::size_t kCount = std::tuple_size_v<std::decay_t<decltype(kMembers)>>;
  static_assert(kCount <= 32, "the seen-set is one 32-bit word");

  static constexpr std::array<std::string_view, kCount> kNames = std::apply(
      [](const auto&... m) { return std::array<std::string_view, kCount>{m.name...}; }, kMembers);
  static constexpr std::uint32_t kRequired = std::apply(
      [](const auto&... m) {
        std::uint32_t mask = 0;
        std::uint32_t bit = 1;
        ((mask |= (m.required ? bit : 0U), bit <<= 1), ...);
        return mask;
      },
      kMembers);

  static int index_of(std::string_view key) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kNames[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  // Reads member `index` of `record` from its source (`Reader&` or `const BufferedValue&`).
  template <class Source, std::size_t... I>
  static DecodeStatus read_member(Source& source, int index, R& record, std::index_sequence<I...>) {
    DecodeStatus status;
    auto one = [&](const auto& member) {
      using T = std::remove_reference_t<decltype(record.*member.field)>;
      using P = typename std::decay_t<decltype(member)>::PlaceType;
      DecodeResult<T> value;
      if constexpr (std::is_same_v<std::remove_const_t<Source>, Reader>) {
        value = P::read(source);
      } else {
        value = P::held(source);
      }
      if (value) {
        record.*member.field = std::move(*value);
      } else {
        status = tl::unexpected(value.error());
      }
    };
    (void)((static_cast<int>(I) == index ? (one(std::get<I>(kMembers)), true) : false) || ...);
    return status;
  }
};

// Marks member `index` seen; a second sighting is a failure.
inline DecodeStatus mark_seen(std::uint32_t& seen, int index, std::size_t offset) {
  const std::uint32_t bit = std::uint32_t{1} << index;
  if ((seen & bit) != 0) return decode_fail(ErrorKind::kDuplicateField, offset, "a new member");
  seen |= bit;
  return {};
}

inline DecodeStatus check_required(std::uint32_t seen, std::uint32_t required, std::size_t offset) {
  if ((seen & required) != required) {
    return decode_fail(ErrorKind::kMissingField, offset, "every required member");
  }
  return {};
}

// A struct-variant content from the text: keys matched exactly after unescaping, unknown keys
// skipped (checked, no depth limit), each member once, required members present.
template <class R>
DecodeResult<R> read_record(Reader& r) {
  using Table = RecordTable<R>;
  TROV_JSON_TRY(r.begin_object());
  R record{};
  std::uint32_t seen = 0;
  Seq seq;
  std::string_view key;
  for (;;) {
    const std::size_t at = r.position();
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) break;
    const int index = Table::index_of(key);
    if (index < 0) {
      TROV_JSON_TRY(r.skip_value());
      continue;
    }
    TROV_JSON_TRY(mark_seen(seen, index, at));
    TROV_JSON_TRY(Table::read_member(r, index, record, std::make_index_sequence<Table::kCount>{}));
  }
  TROV_JSON_TRY(check_required(seen, Table::kRequired, r.position()));
  return record;
}

// The same content from a held object.
template <class R>
DecodeResult<R> held_record(const BufferedValue& v) {
  using Table = RecordTable<R>;
  TROV_JSON_ASSIGN(const std::span<const BufferedMember> members, v.as_object());
  R record{};
  std::uint32_t seen = 0;
  for (const BufferedMember& m : members) {
    const int index = Table::index_of(m.key);
    if (index < 0) continue;
    TROV_JSON_TRY(mark_seen(seen, index, 0));
    TROV_JSON_TRY(
        Table::read_member(m.value, index, record, std::make_index_sequence<Table::kCount>{}));
  }
  TROV_JSON_TRY(check_required(seen, Table::kRequired, 0));
  return record;
}

}  // namespace corvend_remote::ipc::decode
