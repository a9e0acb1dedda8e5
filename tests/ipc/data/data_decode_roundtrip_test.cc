// Writer output must decode to the value written, on both paths and in the array form, for
// random values of every kind whose readers exist.

#include <gtest/gtest.h>

#include <boost/pfr.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/ipc/data/data.h"
#include "src/ipc/data/data_decode.h"
#include "src/ipc/data/data_json.h"

namespace corvend_remote::ipc {
namespace {

using Rng = std::mt19937_64;

template <class T>
void fill(Rng& rng, T& value);

std::uint64_t pick(Rng& rng, std::uint64_t n) {
  return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Texts built to stress escaping: quotes, backslashes, control characters, the separators
// JSON leaves raw, and characters of every UTF-8 length.
std::string random_text(Rng& rng) {
  static constexpr char32_t kSpecial[] = {U'"', U'\\',     U'/',      0x00,      0x08,    0x1F,
                                          0x7F, U'\u00e9', U'\u2028', U'\uFFFF', 0x1F600, 0x10FFFF};
  std::string out;
  const std::uint64_t length = pick(rng, 12);
  for (std::uint64_t i = 0; i < length; ++i) {
    if (pick(rng, 3) == 0) {
      append_utf8(out, kSpecial[pick(rng, std::size(kSpecial))]);
    } else {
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
      return static_cast<T>(pick(rng, 3)) - static_cast<T>(std::is_signed_v<T> ? 1 : 0);
    default:
      return static_cast<T>(rng());
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class V, std::size_t... I>
void fill_variant(Rng& rng, V& value, std::index_sequence<I...>) {
  const std::uint64_t chosen = pick(rng, sizeof...(I));
  (void)((chosen == I ? (fill(rng, value.template emplace<I>()), true) : false) || ...);
}

template <class T>
void fill(Rng& rng, T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    value = pick(rng, 2) == 1;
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
      fill(rng, value[key]);
    }
  } else if constexpr (IsPair<T>::value) {
    fill(rng, value.first);
    fill(rng, value.second);
  } else if constexpr (IsVariant<T>::value) {
    fill_variant(rng, value, std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (std::is_empty_v<T>) {
  } else {
    static_assert(std::is_aggregate_v<T>, "no generator for this type");
    boost::pfr::for_each_field(value, [&rng](auto& field) { fill(rng, field); });
  }
}

// Kinds whose nested input, control, portable-service, privacy-mode, side-switch,
// whiteboard and file-system readers do not exist yet; they decode to no message.
template <class A>
constexpr bool kNotReadYet =
    std::is_same_v<A, msg::FS> || std::is_same_v<A, msg::PrivacyModeState> ||
    std::is_same_v<A, msg::Keyboard> || std::is_same_v<A, msg::KeyboardResponse> ||
    std::is_same_v<A, msg::Mouse> || std::is_same_v<A, msg::Control> ||
    std::is_same_v<A, msg::DataPortableService> || std::is_same_v<A, msg::SwitchSidesUuid> ||
    std::is_same_v<A, msg::Whiteboard>;

// The writer's {"t":name,"c":content} with the content moved before the tag.
std::string content_first(const std::string& json, std::string_view name) {
  const std::string head = "{\"t\":\"" + std::string(name) + "\"";
  if (json.compare(0, head.size(), head) != 0 || json.compare(head.size(), 5, ",\"c\":") != 0) {
    ADD_FAILURE() << "unexpected writer output " << json;
    return json;
  }
  const std::string content = json.substr(head.size() + 5, json.size() - head.size() - 6);
  return "{\"c\":" + content + "," + head.substr(1) + "}";
}
std::string array_form(const std::string& json, std::string_view name) {
  const std::string head = "{\"t\":\"" + std::string(name) + "\",\"c\":";
  return "[\"" + std::string(name) + "\"," +
         json.substr(head.size(), json.size() - head.size() - 1) + "]";
}

template <std::size_t I>
void check_kind(Rng& rng, int rounds) {
  using A = std::variant_alternative_t<I, Data>;
  if constexpr (!kNotReadYet<A>) {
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
      if (::testing::Test::HasFailure()) return;
    }
  }
}

template <std::size_t... I>
void check_all(Rng& rng, int rounds, std::index_sequence<I...>) {
  (check_kind<I>(rng, rounds), ...);
}

TEST(DecodeRoundTripTest, WriterOutputDecodesToTheValueWritten) {
  Rng rng(0x5eed);
  check_all(rng, 100, std::make_index_sequence<kDataKindCount>{});
}

}  // namespace
}  // namespace corvend_remote::ipc
