#pragma once

// The key carried by keyboard messages: 80 named keys, a layout character or a raw key code.

#include <array>
#include <cstdint>
#include <string_view>

#include "libs/trov_common/src/input/input_key.h"
#include "src/ipc/data/variant_names.h"

namespace corvend_remote::ipc {

using trov_common::input::InputKey;
using trov_common::input::InputKeyKind;
using trov_common::input::kInputKeyCount;

template <>
struct EnumNames<InputKeyKind> {
  static constexpr std::array<std::string_view, kInputKeyCount> kNames =
      trov_common::input::kInputKeyNames;
};

}  // namespace corvend_remote::ipc
