/*
 * Compile-time shape tests: each trait is false by default and true through one partial
 * specialization. The match is exact, so const T, a reference, or a container with its own
 * comparator or allocator counts as false, and callers must strip qualifiers first.
 */
#pragma once

// Shape tests for the value types of messages, shared by the writer and its tests.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvend_remote::ipc {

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

// Narrower than IsMap: std::map<std::string, int> satisfies both, std::map<int, int> only IsMap.
// Code that treats string keys differently has to test this trait before the general one.
template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

}  // namespace corvend_remote::ipc
