#pragma once

// Name tables of the model's tagged unions and plain enums. A union's names come from its
// alternatives' kName, so the table and the alternative order cannot drift apart.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

namespace corvend_remote::ipc {

template <class V>
struct VariantNames;

template <class... Ts>
struct VariantNames<std::variant<Ts...>> {
  static constexpr std::array<std::string_view, sizeof...(Ts)> kNames{Ts::kName...};
};

// The alternative names of union `V`, in index order.
template <class V>
constexpr const auto& variant_names() {
  return VariantNames<V>::kNames;
}

// The name of the alternative `v` holds.
template <class V>
constexpr std::string_view variant_name(const V& v) {
  return VariantNames<V>::kNames[v.index()];
}

// The index of the alternative called `name` (exact, case-sensitive), if any.
template <class V>
constexpr std::optional<std::size_t> variant_index_from_name(std::string_view name) {
  const auto& names = VariantNames<V>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Specialised per plain enum with `static constexpr std::array<std::string_view, N> kNames`
// in enumerator order.
template <class E>
struct EnumNames;

// The name of enumerator `e`.
template <class E>
constexpr std::string_view enum_name(E e) {
  return EnumNames<E>::kNames[static_cast<std::size_t>(e)];
}

// The enumerator called `name` (exact, case-sensitive), if any.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The enumerator at zero-based `index`, if within range.
template <class E>
constexpr std::optional<E> enum_from_index(std::size_t index) {
  if (index >= EnumNames<E>::kNames.size()) return std::nullopt;
  return static_cast<E>(index);
}

}  // namespace corvend_remote::ipc
