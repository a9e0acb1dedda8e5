// Writer output must decode to the value written, on both paths and in the array form, for
// random values of every kind, every variant of the nested unions and enums, and every key.

#include <gtest/gtest.h>

#include <boost/pfr.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "libs/trov_common/src/base/utf8.h"
#include "src/ipc/data/data.h"
#include "src/ipc/data/data_decode.h"
#include "src/ipc/data/data_json.h"
#include "src/ipc/data/type_traits.h"

namespace corvend_remote::ipc {
namespace {

using Rng = std::mt19937_64;

// fill and fill_variant call each other, so fill has to be declared before fill_variant is
// defined. A call on a built-in or standard type would not find a later declaration.
template <class T>
void fill(Rng& rng, T& value);

// Draws evenly from 0 to n - 1, so pick(rng, 3) gives 0, 1 or 2. n must be at least 1: with 0 the
// upper bound would wrap to the largest 64-bit value.
std::uint64_t pick(Rng& rng, std::uint64_t n) {
  return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
}

// Texts built to stress escaping: quotes, backslashes, control characters, the separators
// JSON leaves raw, and characters of every UTF-8 length.
std::string random_text(Rng& rng) {
  static constexpr char32_t kSpecial[] = {U'"', U'\\',     U'/',      0x00,      0x08,    0x1F,
                                          0x7F, U'\u00e9', U'\u2028', U'\uFFFF', 0x1F600, 0x10FFFF};
  std::string out;
  // Counts characters, not bytes: 0 to 11 of them, so the empty text is drawn too.
  const std::uint64_t length = pick(rng, 12);
  for (std::uint64_t i = 0; i < length; ++i) {
    if (pick(rng, 3) == 0) {
      trov_common::append_utf8(out, kSpecial[pick(rng, std::size(kSpecial))]);
    } else {
      // Adding 0 to 94 to the space character covers 0x20 to 0x7E, the printable ASCII range.
      out.push_back(static_cast<char>(' ' + pick(rng, 95)));
    }
  }
  return out;
}

template <class T>
T random_integer(Rng& rng) {
  switch (pick(rng, 4)) {
    case 0:
      return std::numeric_limits<T>::min();
    case 1:
      return std::numeric_limits<T>::max();
    case 2:
      // Values around zero: signed types get -1, 0 or 1, while unsigned ones subtract nothing and
      // get 0, 1 or 2, so they do not wrap.
      return static_cast<T>(pick(rng, 3)) - static_cast<T>(std::is_signed_v<T> ? 1 : 0);
    default:
      return static_cast<T>(rng());
  }
}

// Finite floats only: a coordinate that is not finite is written as null, which by design
// decodes to no message (see NonFiniteCursorIsNotReadBack).
float random_float(Rng& rng) {
  static constexpr float kSpecial[] = {0.0f,
                                       -0.0f,
                                       1.5f,
                                       -2.0f,
                                       0.1f,
                                       16777217.0f,
                                       std::numeric_limits<float>::max(),
                                       -std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::min(),
                                       std::numeric_limits<float>::denorm_min(),
                                       -std::numeric_limits<float>::denorm_min()};
  if (pick(rng, 3) == 0) return kSpecial[pick(rng, std::size(kSpecial))];
  for (;;) {
    // Random bits, rather than a number from a range, reach every exponent and the subnormals.
    // Patterns that come out as infinity or NaN are drawn again.
    const auto bits = static_cast<std::uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) return f;
  }
}

// A Unicode scalar value of any UTF-8 length, control characters and quotes included.
char32_t random_scalar(Rng& rng) {
  static constexpr char32_t kSpecial[] = {0x00, 0x1F,   U'"',   U'\\',   0x7F,
                                          0xE9, 0x2028, 0xFFFF, 0x1F600, 0x10FFFF};
  if (pick(rng, 2) == 0) return kSpecial[pick(rng, std::size(kSpecial))];
  for (;;) {
    // The draw spans 0 to 0x10FFFF. Surrogates, D800 to DFFF, are not scalar values and have no
    // valid UTF-8 form, so they are drawn again.
    const auto c = static_cast<char32_t>(pick(rng, 0x110000));
    if (c < 0xD800 || c > 0xDFFF) return c;
  }
}

// What the generated values covered: per union or enum type, the alternatives drawn.
std::map<std::string, std::set<std::size_t>>& coverage() {
  // Lives for the whole process and is filled by note as a side effect of drawing. The sets drop
  // repeats, so the size of a set is the number of different alternatives seen.
  static std::map<std::string, std::set<std::size_t>> seen;
  return seen;
}
template <class T>
void note(std::size_t index) {
  coverage()[typeid(T).name()].insert(index);
}
template <class T>
std::size_t covered() {
  // Indexing creates an empty set for a type that was not drawn, which counts as 0 and makes the
  // test's comparison fail.
  return coverage()[typeid(T).name()].size();
}

template <class V, std::size_t... I>
void fill_variant(Rng& rng, V& value, std::index_sequence<I...>) {
  const std::uint64_t chosen = pick(rng, sizeof...(I));
  // The fold below turns this run-time index into a compile-time one: with chosen at 2 it compares
  // 0, 1 and 2, emplaces and fills alternative 2, then stops because || short-circuits.
  note<V>(chosen);
  (void)((chosen == I ? (fill(rng, value.template emplace<I>()), true) : false) || ...);
}

// Keys go round all 82 kinds in turn, so every key is written whatever the seed.
InputKey next_key(Rng& rng) {
  // The counter carries on across message kinds and rounds, so covering every key takes at least
  // kInputKeyCount draws in the whole run.
  static std::size_t turn = 0;
  const auto kind = static_cast<InputKeyKind>(turn++ % kInputKeyCount);
  note<InputKeyKind>(static_cast<std::size_t>(kind));
  if (kind == InputKeyKind::Layout) return InputKey::layout(random_scalar(rng));
  if (kind == InputKeyKind::Raw) return InputKey::raw(random_integer<std::uint16_t>(rng));
  return InputKey::named(kind);
}

// Chooses the generator from the type at compile time and recurses into whatever the value
// contains. bool is tested ahead of the integral branch, which would match it as well.
template <class T>
void fill(Rng& rng, T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    value = pick(rng, 2) == 1;
  } else if constexpr (std::is_same_v<T, float>) {
    value = random_float(rng);
  } else if constexpr (std::is_same_v<T, InputKey>) {
    value = next_key(rng);
  } else if constexpr (std::is_enum_v<T>) {
    // Casting an index to the enum relies on enumerators numbered from 0 without gaps, as many as
    // kNames has entries.
    const std::uint64_t chosen = pick(rng, EnumNames<T>::kNames.size());
    note<T>(chosen);
    value = static_cast<T>(chosen);
  } else if constexpr (std::is_integral_v<T>) {
    value = random_integer<T>(rng);
  } else if constexpr (std::is_same_v<T, std::string>) {
    value = random_text(rng);
  } else if constexpr (IsOptional<T>::value) {
    if (pick(rng, 4) == 0) {
      value.reset();
    } else {
      fill(rng, value.emplace());
    }
  } else if constexpr (IsVector<T>::value) {
    value.resize(pick(rng, 5));
    for (auto& element : value) fill(rng, element);
  } else if constexpr (IsMap<T>::value) {
    value.clear();
    for (std::uint64_t n = pick(rng, 4); n > 0; --n) {
      typename T::key_type key;
      fill(rng, key);
      // A key drawn twice has its value filled again, so the map can end up with fewer entries
      // than the number of draws.
      fill(rng, value[key]);
    }
  } else if constexpr (IsPair<T>::value) {
    fill(rng, value.first);
    fill(rng, value.second);
  } else if constexpr (IsTuple<T>::value) {
    std::apply([&rng](auto&... elements) { (fill(rng, elements), ...); }, value);
  } else if constexpr (IsVariant<T>::value) {
    fill_variant(rng, value, std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (std::is_empty_v<T>) {
  } else {
    // Stops the build for a member type that no branch above handles and that is not an aggregate,
    // so a new type cannot go unfilled unnoticed.
    static_assert(std::is_aggregate_v<T>, "no generator for this type");
    boost::pfr::for_each_field(value, [&rng](auto& field) { fill(rng, field); });
  }
}

// The writer's {"t":name,"c":content} with the content moved before the tag.
std::string content_first(const std::string& json, std::string_view name) {
  const std::string head = "{\"t\":\"" + std::string(name) + "\"";
  // The first comparison also protects the second, which would throw if its start lay past the end
  // of a shorter text.
  if (json.compare(0, head.size(), head) != 0 || json.compare(head.size(), 5, ",\"c\":") != 0) {
    ADD_FAILURE() << "unexpected writer output " << json;
    return json;
  }
  // Skips the 5 characters of the content key and leaves off the closing brace. For
  // {"t":"ClickTime","c":5} the head has 16 characters of 23, so one character is taken from
  // position 21, giving 5.
  const std::string content = json.substr(head.size() + 5, json.size() - head.size() - 6);
  return "{\"c\":" + content + "," + head.substr(1) + "}";
}
std::string array_form(const std::string& json, std::string_view name) {
  // Cuts by length without checking the prefix; check_kind passes the same text to content_first
  // beforehand, which reports a prefix that does not match.
  const std::string head = "{\"t\":\"" + std::string(name) + "\",\"c\":";
  return "[\"" + std::string(name) + "\"," +
         json.substr(head.size(), json.size() - head.size() - 1) + "]";
}

template <std::size_t I>
void check_kind(Rng& rng, int rounds) {
  using A = std::variant_alternative_t<I, Data>;
  // The kind is chosen by the template index and not by fill_variant, so it has to be noted here.
  note<Data>(I);
  for (int round = 0; round < rounds; ++round) {
    A written{};
    fill(rng, written);
    Data expected = written;
    // FileBlockFromCM's block never crosses the channel: it is not written, and decodes empty.
    if constexpr (std::is_same_v<A, msg::FileBlockFromCM>) std::get<A>(expected).data.clear();
    const std::string json = data_to_json(written);
    EXPECT_EQ(decode_data_frame(json), expected) << json;
    if constexpr (!std::is_empty_v<A>) {
      const std::string moved = content_first(json, A::kName);
      EXPECT_EQ(decode_data_frame(moved), expected) << moved;
      const std::string array = array_form(json, A::kName);
      EXPECT_EQ(decode_data_frame(array), expected) << array;
    }
    // HasFailure covers the whole test, so after one failure this kind stops and each later kind
    // runs a single round, which keeps the log short.
    if (::testing::Test::HasFailure()) return;
  }
}

template <std::size_t... I>
void check_all(Rng& rng, int rounds, std::index_sequence<I...>) {
  (check_kind<I>(rng, rounds), ...);
}

TEST(DecodeRoundTripTest, WriterOutputDecodesToTheValueWritten) {
  // A fixed seed repeats the same engine output on each run, so a failure can be reproduced with
  // the same standard library.
  Rng rng(0x5eed);
  check_all(rng, 300, std::make_index_sequence<kDataKindCount>{});
  // The values drawn reached every kind, every variant of the nested unions and enums, and
  // every key.
  EXPECT_EQ(covered<Data>(), kDataKindCount);
  EXPECT_EQ(covered<FS>(), std::variant_size_v<FS>);
  EXPECT_EQ(covered<DataKeyboard>(), std::variant_size_v<DataKeyboard>);
  EXPECT_EQ(covered<DataKeyboardResponse>(), std::variant_size_v<DataKeyboardResponse>);
  EXPECT_EQ(covered<DataMouse>(), std::variant_size_v<DataMouse>);
  EXPECT_EQ(covered<DataControl>(), std::variant_size_v<DataControl>);
  EXPECT_EQ(covered<DataPortableService>(), std::variant_size_v<DataPortableService>);
  EXPECT_EQ(covered<CustomEvent>(), std::variant_size_v<CustomEvent>);
  EXPECT_EQ(covered<FileResult>(), std::variant_size_v<FileResult>);
  EXPECT_EQ(covered<PointerButton>(), EnumNames<PointerButton>::kNames.size());
  EXPECT_EQ(covered<PrivacyModeState>(), EnumNames<PrivacyModeState>::kNames.size());
  EXPECT_EQ(covered<SwitchUuidAction>(), EnumNames<SwitchUuidAction>::kNames.size());
  EXPECT_EQ(covered<InputKeyKind>(), kInputKeyCount);
}

// A cursor coordinate that is not finite is written as null, which no float place reads.
TEST(DecodeRoundTripTest, NonFiniteCursorIsNotReadBack) {
  for (const float bad :
       {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN()}) {
    const Data written = msg::Whiteboard{"w", Cursor{.x = bad, .y = 1.0f, .text = "a"}};
    const std::string json = data_to_json(written);
    // Shows that the writer put null in place of x, so the refusal checked next comes from that
    // null; y and the text are ordinary values.
    EXPECT_NE(json.find("\"x\":null"), std::string::npos) << json;
    EXPECT_EQ(decode_data_frame(json), std::nullopt) << json;
  }
}

}  // namespace
}  // namespace corvend_remote::ipc
