/*
 * Answers questions about message kinds by index or name. The content flags are computed at
 * compile time from the variant itself, so they follow its alternative order.
 */
#include "src/ipc/data/data.h"

#include <fmt/format.h>

#include <type_traits>

namespace corvend_remote::ipc {
namespace {

template <std::size_t... I>
constexpr std::array<bool, sizeof...(I)> content_flags(std::index_sequence<I...>) {
  // Static members do not count, so Close, with only kName, gives false and Options gives true.
  return {!std::is_empty_v<std::variant_alternative_t<I, Data>>...};
}

constexpr auto kHasContent = content_flags(std::make_index_sequence<kDataKindCount>{});

}  // namespace

std::string_view data_kind_name(std::size_t index) noexcept {
  const auto& names = variant_names<Data>();
  // Index 62 or above gives an empty view.
  return index < names.size() ? names[index] : std::string_view{};
}

std::optional<std::size_t> data_kind_from_name(std::string_view name) noexcept {
  return variant_index_from_name<Data>(name);
}

std::string data_discriminant(const Data& message) {
  return fmt::format("Discriminant({})", message.index());
}

bool data_kind_has_content(std::size_t index) noexcept {
  return index < kHasContent.size() && kHasContent[index];
}

}  // namespace corvend_remote::ipc
